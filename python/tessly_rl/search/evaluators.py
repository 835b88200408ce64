"""Evaluators for the guided search from trained networks: `NetworkEvaluator` runs the
forward pass of a `TesslyNet`'s weights (`NumpyNet`, in numpy or torch; the shipped ones,
a ``policy.npz``, or a `NumpyNet` read from a checkpoint) over a whole round's leaves at
once; `tessly_rl.search.torch.TorchEvaluator` runs a torch module."""

from __future__ import annotations

import os

import numpy as np

from ..network import NumpyNet, check_backend, shipped_weights
from ..observation import network_inputs
from .core import LeafBatch, complete_values


def seat_frames(board: np.ndarray, constants: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The network inputs of B positions as each of the four seats sees them, (4B, ...):
    rows j*B..(j+1)*B-1 are every position from the frame of the seat j places after its
    observer. A seat's frame turns the board a quarter turn per place, and its own planes
    and flags come first."""
    n = board.shape[0]
    boards = np.empty((4 * n, *board.shape[1:]), board.dtype)
    flags = np.empty((4 * n, constants.shape[1]), constants.dtype)
    grouped = board.reshape(n, board.shape[1], board.shape[2], 3, 4)
    pieces = constants[:, :84].reshape(n, 4, 21)
    done = constants[:, 84:]
    for j in range(4):
        turned = np.rot90(np.roll(grouped, -j, axis=4), j, axes=(1, 2))
        boards[j * n : (j + 1) * n] = turned.reshape(n, board.shape[1], board.shape[2], -1)
        flags[j * n : (j + 1) * n, :84] = np.roll(pieces, -j, axis=1).reshape(n, 84)
        flags[j * n : (j + 1) * n, 84:] = np.roll(done, -j, axis=1)
    return boards, flags


def network_judgement(logits: np.ndarray, value: np.ndarray, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
    """A network's dense output as a search's answer: the logits of the legal actions, and
    four-seat values (a one-output head's mover value completed by `complete_values`)."""
    legal_logits = np.ascontiguousarray(logits[leaves.leaf_of_action(), leaves.legal_actions], np.float32)
    value = np.asarray(value, np.float32)
    values = value.reshape(-1, 4) if value.ndim == 2 and value.shape[1] == 4 else complete_values(value)
    return legal_logits, values


class NetworkEvaluator:
    """Judges leaves with a network's forward pass on `threads` threads (`NumpyNet.forward`:
    in torch where it is installed for rounds of more than `AUTO_NUMPY_ROWS` leaves, else
    numpy with the rows split over Python threads).
    `weights` is a `NumpyNet` (which keeps its own backend), the path of ``.npz`` weights,
    or None for the shipped network; `backend` (`tessly_rl.network.BACKENDS`) is the
    backend of the weights read here.

    A network with one value output estimates only the mover's value. `seat_values` says
    how the other seats' values are found: "complete" shares the rest of the match's total
    evenly (`complete_values`; one forward pass a leaf), "frames" runs the network once
    from every seat's frame and takes each seat's own estimate (four passes a leaf). A
    four-output head's values are used as they are."""

    def __init__(
        self,
        weights: NumpyNet | str | os.PathLike[str] | None = None,
        threads: int = 1,
        seat_values: str = "complete",
        backend: str = "auto",
    ) -> None:
        check_backend(backend)
        if weights is None:
            self.net = shipped_weights()
            if backend != "auto":
                self.net = NumpyNet(self.net.arrays(), backend=backend)
        elif isinstance(weights, NumpyNet):
            self.net = weights
        elif os.fspath(weights).endswith(".npz"):
            self.net = NumpyNet(NumpyNet.load(weights).arrays(), backend=backend)
        else:
            raise ValueError(
                f"NetworkEvaluator reads .npz weights; read a checkpoint with "
                f"tessly_rl.agents.learned.load_weights (needs torch) and pass its NumpyNet: {os.fspath(weights)!r}"
            )
        if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= 256:
            raise ValueError(f"threads must be an int in 1..256, got {threads!r}")
        if seat_values not in ("frames", "complete"):
            raise ValueError(f"seat_values must be 'frames' or 'complete', not {seat_values!r}")
        self.seat_values = seat_values
        self.threads = threads

    def __call__(self, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        board, constants = network_inputs(leaves.observation)
        b = board.shape[0]
        if self.seat_values == "frames":
            board, constants = seat_frames(board, constants)
        logits, value = self.net.forward(board, constants, threads=self.threads)
        if self.seat_values == "frames" and value.ndim == 1:
            return network_judgement(logits[:b], np.ascontiguousarray(value.reshape(4, b).T), leaves)
        return network_judgement(logits[:b], value[:b], leaves)

    def __repr__(self) -> str:
        return f"NetworkEvaluator(threads={self.threads}, backend={self.net.backend!r})"
