"""Trained networks as agents, without torch: a numpy forward pass of `TesslyNet`.

``make_agent("policy:PATH")`` plays the weights at PATH: a ``.npz`` written by the
trainer (``policy.npz``, or `tessly_rl.torch.export_numpy`), or a trainer checkpoint
(``.pt``, which needs torch to read). ``make_agent("learned")`` plays the weights shipped
in the package (``tessly_rl/data/learned.npz``), produced by ``tessly-rl train``.
"""

from __future__ import annotations

import os
from importlib import resources
from typing import Any

import numpy as np
from threadpoolctl import ThreadpoolController

from ..facts import ACTION_GRID_SHAPE, BOARD_PLANES, BOARD_SIZE, NUM_ACTIONS, NUM_CONSTANTS
from ..observation import Observation, network_inputs

# The names of the trained-network agents: the shipped one, and the weights at PATH.
LEARNED_NAME = "learned"
POLICY_NAME = "policy"
POLICY_PREFIX = POLICY_NAME + ":"

SHIPPED_WEIGHTS = "learned.npz"


# The forward pass runs one product per layer over its whole chunk of rows, with BLAS held
# to one thread: OpenBLAS otherwise runs a large product on every core, and on a busy
# machine those threads make one move some thirty times slower. Callers that want more
# cores split the rows over Python threads instead (matmul releases the GIL), as the
# guided search's evaluator does.
_BLAS = ThreadpoolController()

# Rows per forward chunk: the nine shifted copies of a chunk's features stay in the caches
# (larger chunks run slower per position on one core).
FORWARD_CHUNK = 16


def one_blas_thread() -> Any:
    """A context in which BLAS products run on one thread (the process-wide setting, restored
    on exit)."""
    return _BLAS.limit(limits=1, user_api="blas")


def _matmul(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a @ b for (M, K) by (K, N) as float32, in one product."""
    out: np.ndarray = np.matmul(a, b)
    return out


def _conv3x3(x: np.ndarray, matrix: np.ndarray, bias: np.ndarray) -> np.ndarray:
    """A 3 x 3 convolution with zero padding of channels-last (B, 400, C) features: the
    nine shifted copies of the padded input side by side, (B * 400, 9 * C) in (ky, kx, c)
    order, times the kernel as a (9 * C, C_out) matrix in the same order."""
    b, cells, c = x.shape
    padded = np.zeros((b, BOARD_SIZE + 2, BOARD_SIZE + 2, c), np.float32)
    padded[:, 1:-1, 1:-1, :] = x.reshape(b, BOARD_SIZE, BOARD_SIZE, c)
    taps = np.empty((b, BOARD_SIZE, BOARD_SIZE, 9, c), np.float32)
    for ky in range(3):
        for kx in range(3):
            taps[:, :, :, 3 * ky + kx, :] = padded[:, ky : ky + BOARD_SIZE, kx : kx + BOARD_SIZE, :]
    out: np.ndarray = (_matmul(taps.reshape(b * cells, 9 * c), matrix) + bias).reshape(b, cells, -1)
    return out


class NumpyNet:
    """The forward pass of a `TesslyNet` in numpy, from the arrays of `numpy_weights`."""

    def __init__(self, arrays: dict[str, np.ndarray]) -> None:
        try:
            self.hyper = {k.split(".", 1)[1]: int(v) for k, v in arrays.items() if k.startswith("hyper.")}
            self.layers = int(self.hyper["conv_layers"])
            self.w = {k: np.asarray(v, np.float32) for k, v in arrays.items() if not k.startswith("hyper.")}
            width = int(self.hyper["conv_channels"])
            expected = {
                "stem.weight": (width, BOARD_PLANES, 3, 3),
                "constants.weight": (width, NUM_CONSTANTS),
                "policy_head.weight": (ACTION_GRID_SHAPE[0], width, 1, 1),
                "value_out.weight": (1, int(self.hyper["value_hiddens"])),
            }
            expected.update({f"blocks.{i}.weight": (width, width, 3, 3) for i in range(self.layers - 1)})
        except (KeyError, ValueError, TypeError) as error:
            raise ValueError(f"Not the weights of a tessly_rl network: {error}") from None
        for name, shape in expected.items():
            if name not in self.w or self.w[name].shape != shape:
                raise ValueError(f"Not the weights of a tessly_rl network: {name} should be {shape}")
        # Convolution kernels as (ky, kx, c) x C_out matrices, as `_conv3x3` takes them; the
        # 1 x 1 policy head so becomes (C, 91).
        self.matrices = {
            name: np.ascontiguousarray(value.transpose(0, 2, 3, 1).reshape(value.shape[0], -1).T)
            for name, value in self.w.items()
            if value.ndim == 4
        }

    @classmethod
    def load(cls, path: str | os.PathLike[str] | Any) -> NumpyNet:
        """Reads the weights of a .npz file (a path or an open binary file)."""
        with np.load(path, allow_pickle=False) as data:
            return cls({name: data[name] for name in data.files})

    def features(self, board: np.ndarray, constants: np.ndarray) -> np.ndarray:
        """Channels-last features (B, 400, conv_channels)."""
        w, m = self.w, self.matrices
        n = board.shape[0]
        x = board.reshape(n, BOARD_SIZE * BOARD_SIZE, -1).astype(np.float32)
        flags = constants.astype(np.float32) @ w["constants.weight"].T + w["constants.bias"]
        x = np.maximum(_conv3x3(x, m["stem.weight"], w["stem.bias"]) + flags[:, None, :], 0.0)
        for i in range(self.layers - 1):
            x = np.maximum(x + _conv3x3(x, m[f"blocks.{i}.weight"], w[f"blocks.{i}.bias"]), 0.0)
        features: np.ndarray = x
        return features

    def forward(self, board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Logits (B, 36400) and values (B,) for boards (B, 20, 20, 12) and constants (B, 88),
        on one BLAS thread."""
        with one_blas_thread():
            return self.forward_rows(board, constants)

    def forward_rows(self, board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """`forward` under whatever BLAS threads the caller set, in chunks of FORWARD_CHUNK rows."""
        n = board.shape[0]
        if n <= FORWARD_CHUNK:
            return self._forward(board, constants)
        logits = np.empty((n, NUM_ACTIONS), np.float32)
        value = np.empty(n, np.float32)
        for start in range(0, n, FORWARD_CHUNK):
            stop = start + FORWARD_CHUNK
            logits[start:stop], value[start:stop] = self._forward(board[start:stop], constants[start:stop])
        return logits, value

    def _forward(self, board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        w = self.w
        x = self.features(board, constants)
        n, cells, c = x.shape
        head = _matmul(x.reshape(n * cells, c), self.matrices["policy_head.weight"]) + w["policy_head.bias"]
        logits = head.reshape(n, cells, -1).transpose(0, 2, 1).reshape(n, NUM_ACTIONS)
        pooled = np.concatenate([x.mean(axis=1), x.max(axis=1)], axis=1)
        hidden = np.maximum(pooled @ w["value_hidden.weight"].T + w["value_hidden.bias"], 0.0)
        value = (hidden @ w["value_out.weight"].T + w["value_out.bias"])[:, 0]
        return logits, value

    def act(self, board: np.ndarray, constants: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """The likeliest legal action of every row (0 where a row has none)."""
        logits, _ = self.forward(board, constants)
        actions: np.ndarray = np.where(mask, logits, -np.inf).argmax(axis=1)
        return actions


def observation_inputs(observation: Observation) -> tuple[np.ndarray, np.ndarray]:
    """The network's inputs for one `Observation`: board (1, 20, 20, 12) and constants (1, 88)."""
    board: np.ndarray
    constants: np.ndarray
    board, constants = network_inputs(observation)
    return board, constants


# Networks read so far, by absolute path and modification time: a tournament makes a new
# agent for every match, and reads the file only once.
_LOADED: dict[tuple[str, int], NumpyNet] = {}


def load_weights(path: str | os.PathLike[str]) -> NumpyNet:
    """The network at `path`: numpy weights (.npz), or a trainer checkpoint (needs torch)."""
    path = os.path.abspath(os.fspath(path))
    try:
        key = (path, os.stat(path).st_mtime_ns)
    except OSError as error:
        raise ValueError(f"No network weights at {path!r}: {error.strerror}") from None
    if key in _LOADED:
        return _LOADED[key]
    if path.endswith(".npz"):
        try:
            data = np.load(path, allow_pickle=False)
            if not isinstance(data, np.lib.npyio.NpzFile):
                raise ValueError("not an .npz archive")
            with data:
                arrays = {name: data[name] for name in data.files}
        except (OSError, EOFError, ValueError):
            # np.load takes bytes that are no archive for a pickle, and says so confusingly.
            raise ValueError(f"Cannot read network weights from {path!r}: not an .npz archive of arrays") from None
        net = NumpyNet(arrays)
    else:
        try:
            from ..torch import load_checkpoint, numpy_weights
        except ImportError as error:
            raise ValueError(f"Reading the checkpoint {path!r} needs torch (or give its policy.npz): {error}") from None
        try:
            torch_net, _ = load_checkpoint(path)
        except Exception as error:  # torch raises many kinds for a file that is no checkpoint
            raise ValueError(f"Cannot read the checkpoint {path!r}: {error}") from None
        net = NumpyNet(numpy_weights(torch_net))
    _LOADED[key] = net
    return net


def shipped_weights() -> NumpyNet:
    """The weights of the "learned" agent, shipped in the package."""
    with resources.files("tessly_rl").joinpath("data", SHIPPED_WEIGHTS).open("rb") as file:
        return NumpyNet.load(file)


class PolicyAgent:
    """An agent that plays a trained network's likeliest legal action (deterministic, so
    ``reset(seed)`` has nothing to reseed). ``name`` is how `make_agent` knows it."""

    def __init__(self, net: NumpyNet, name: str) -> None:
        self.net = net
        self.name = name

    def reset(self, seed: int | None = None) -> None:
        pass

    def __call__(self, observation: Observation) -> int | None:
        mask = observation.action_mask.view(np.bool_)
        if not mask.any():
            return None
        board, constants = observation_inputs(observation)
        return int(self.net.act(board, constants, mask[None])[0])

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
        """Actions for a batch of compact observations (``board``, ``pieces``, ``done``) and masks."""
        return self.net.act(*network_inputs(observations), mask)

    def __repr__(self) -> str:
        return f"PolicyAgent({self.name!r})"


_SHIPPED: NumpyNet | None = None


def learned_agent(seed: int | None = None) -> PolicyAgent:
    """The shipped trained agent "learned" (its weights are read once per process)."""
    global _SHIPPED
    if _SHIPPED is None:
        _SHIPPED = shipped_weights()
    return PolicyAgent(_SHIPPED, LEARNED_NAME)


def policy_agent(spec: str, seed: int | None = None) -> PolicyAgent:
    """The agent of ``policy:PATH``."""
    path = spec[len(POLICY_PREFIX) :]
    if not path:
        raise ValueError("policy: needs the path of the weights, as in policy:runs/train/policy.npz")
    return PolicyAgent(load_weights(path), spec)
