"""Trained networks as agents, without torch: a numpy forward pass of `TesslyNet`.

``make_agent("policy:PATH")`` plays the weights at PATH: a ``.npz`` written by the
trainer (``policy.npz``, or `tessly_rl.torch.export_numpy`), or a trainer checkpoint
(``.pt``, which needs torch to read). ``make_agent("learned")`` plays the weights shipped
in the package (``tessly_rl/data/learned.npz``), produced by ``tessly-rl train``.

A weight file is checked whole before the agent exists: a regular file within a size
limit, an archive whose declared sizes stay within bounds before anything is inflated,
exactly the arrays of the network its hyper-parameters describe, each of its shape, of
floating point and finite. Any fault is one ValueError naming the file and the fault.

A network agent only ever returns a legal action: it chooses among the legal actions
alone, and refuses (ValueError) a network whose outputs for them are not finite.
Without a seed it plays its likeliest legal action; with one (``make_agent(name, seed)``
or ``reset(seed)``) its first `OPENING_MOVES` own moves of a game are drawn from the
policy over the legal actions, and exact ties later are broken at random, so that
seeded matches between networks are not all the same game.
"""

from __future__ import annotations

import hashlib
import math
import os

import numpy as np

from .._network_shape import HYPER_LIMITS, MAX_PARAMETERS, check_hyper, weight_shapes
from ..facts import NUM_PIECES
from ..network import (
    FORWARD_CHUNK,
    MAX_ARRAY_BYTES,
    MAX_FILE_BYTES,
    OPENING_TEMPERATURE,
    SHIPPED_WEIGHTS,
    NumpyNet,
    check_archive,
    check_backend,
    checked_weights,
    choose_actions,
    one_blas_thread,
    open_regular_file,
    read_arrays,
    shipped_weights,
    torch_threads,
)
from ..observation import Observation, network_inputs

# The network's weights, their checks and its forward pass live in `tessly_rl.network`;
# they are named here too, where they were first.
__all__ = [
    "FORWARD_CHUNK",
    "HYPER_LIMITS",
    "LEARNED_NAME",
    "MAX_ARRAY_BYTES",
    "MAX_FILE_BYTES",
    "MAX_PARAMETERS",
    "OPENING_MOVES",
    "OPENING_TEMPERATURE",
    "POLICY_NAME",
    "POLICY_PREFIX",
    "SHIPPED_WEIGHTS",
    "NumpyNet",
    "PolicyAgent",
    "check_archive",
    "check_backend",
    "check_hyper",
    "checked_weights",
    "choose_actions",
    "learned_agent",
    "load_weights",
    "observation_inputs",
    "one_blas_thread",
    "open_regular_file",
    "own_moves",
    "policy_agent",
    "read_arrays",
    "shipped_weights",
    "torch_threads",
    "weight_shapes",
]

# The names of the trained-network agents: the shipped one, and the weights at PATH.
LEARNED_NAME = "learned"
POLICY_NAME = "policy"
POLICY_PREFIX = POLICY_NAME + ":"

# Own moves of a game that a seeded network agent samples from its policy before it
# plays its likeliest moves, and the temperature of those samples.
OPENING_MOVES = 2


def observation_inputs(observation: Observation) -> tuple[np.ndarray, np.ndarray]:
    """The network's inputs for one `Observation`: board (1, 20, 20, 12) and constants (1, 88)."""
    board: np.ndarray
    constants: np.ndarray
    board, constants = network_inputs(observation)
    return board, constants


def own_moves(pieces: np.ndarray) -> np.ndarray:
    """The moves the observer has made, from the pieces left ((..., 4, 21), observer first)."""
    played: np.ndarray = NUM_PIECES - np.asarray(pieces)[..., 0, :].astype(np.int64).sum(axis=-1)
    return played


# Networks read so far, by absolute path, modification time and size: a tournament makes
# a new agent for every match, and reads the file only once.
_LOADED: dict[tuple[str, int, int], NumpyNet] = {}


def load_weights(path: str | os.PathLike[str]) -> NumpyNet:
    """The network at `path`: numpy weights (.npz), or a trainer checkpoint (needs torch).
    ValueError naming the file and the fault for anything that is not such a file."""
    path = os.path.abspath(os.fspath(path))
    try:
        status = os.stat(path)
    except OSError as error:
        raise ValueError(f"No network weights at {path!r}: {error.strerror}") from None
    key = (path, status.st_mtime_ns, status.st_size)
    if key in _LOADED:
        return _LOADED[key]
    if path.endswith(".npz"):
        net = NumpyNet.load(path)
    else:
        try:
            from ..torch import load_checkpoint, numpy_weights
        except ImportError as error:
            raise ValueError(f"Reading the checkpoint {path!r} needs torch (or give its policy.npz): {error}") from None
        torch_net, _ = load_checkpoint(path)
        net = NumpyNet(numpy_weights(torch_net))
    _LOADED[key] = net
    return net


class PolicyAgent:
    """An agent that plays a trained network's legal actions. ``name`` is how `make_agent`
    knows it.

    Without a seed it plays the likeliest legal action, always the same in the same
    position. With a seed (here or through ``reset(seed)``), its first `opening_moves` own
    moves of every game are drawn from the policy at `temperature` over the legal actions
    and exact ties of later moves are broken at random. The random numbers of a move come
    from the seed and the position alone (its observation), so a seeded agent is a fixed
    function of the position: one seed plays the same game against the same moves however
    its calls are batched or ordered, and other seeds play other games."""

    def __init__(
        self,
        net: NumpyNet,
        name: str,
        seed: int | None = None,
        *,
        opening_moves: int = OPENING_MOVES,
        temperature: float = OPENING_TEMPERATURE,
    ) -> None:
        if isinstance(opening_moves, bool) or not isinstance(opening_moves, int) or opening_moves < 0:
            raise ValueError(f"opening_moves must be a whole number of at least 0, got {opening_moves!r}")
        if isinstance(temperature, bool) or not isinstance(temperature, int | float) or not 0 < temperature < math.inf:
            raise ValueError(f"temperature must be a finite number above 0, got {temperature!r}")
        self.net = net
        self.name = name
        self.opening_moves = opening_moves
        self.temperature = float(temperature)
        self.seed: int | None = None
        self.reset(seed)

    def reset(self, seed: int | None = None) -> None:
        """Reseeds the agent's choices; None makes it play its likeliest moves only."""
        self.seed = None if seed is None else int(np.random.SeedSequence(seed).generate_state(1, np.uint64)[0])

    def _choose(self, board: np.ndarray, constants: np.ndarray, mask: np.ndarray) -> np.ndarray:
        logits, _ = self.net.forward(board, constants)
        return self.pick(logits, board, constants, mask)

    def pick(self, logits: np.ndarray, board: np.ndarray, constants: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """The agent's actions for positions (board, constants) whose logits its network
        gave (`NumpyNet.forward`): for callers that run one forward pass for several agents
        of the same network, as the batched environments' opponents do."""
        if self.seed is None:
            return choose_actions(logits, mask)
        seed = self.seed

        def draws(row: int) -> np.random.Generator:
            position = (
                np.ascontiguousarray(board[row], np.uint8).tobytes() + np.asarray(constants[row], np.uint8).tobytes()
            )
            digest = hashlib.blake2b(position, digest_size=16).digest()
            return np.random.default_rng([seed, *np.frombuffer(digest, np.uint64).tolist()])

        played = NUM_PIECES - constants[:, :NUM_PIECES].astype(np.int64).sum(axis=1)
        return choose_actions(logits, mask, draws, played < self.opening_moves, self.temperature)

    def __call__(self, observation: Observation) -> int | None:
        mask = observation.action_mask.view(np.bool_)
        if not mask.any():
            return None
        board, constants = observation_inputs(observation)
        return int(self._choose(board, constants, mask[None])[0])

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
        """Actions for a batch of compact observations (``board``, ``pieces``, ``done``) and masks."""
        return self._choose(*network_inputs(observations), mask)

    def __repr__(self) -> str:
        return f"PolicyAgent({self.name!r})"


_SHIPPED: NumpyNet | None = None


def learned_agent(seed: int | None = None) -> PolicyAgent:
    """The shipped trained agent "learned" (its weights are read once per process)."""
    global _SHIPPED
    if _SHIPPED is None:
        _SHIPPED = shipped_weights()
    return PolicyAgent(_SHIPPED, LEARNED_NAME, seed)


def policy_agent(spec: str, seed: int | None = None) -> PolicyAgent:
    """The agent of ``policy:PATH``."""
    path = spec[len(POLICY_PREFIX) :]
    if not path:
        raise ValueError("policy: needs the path of the weights, as in policy:runs/train/policy.npz")
    return PolicyAgent(load_weights(path), spec, seed)
