"""Evaluators for the guided search from trained networks: `NetworkEvaluator` runs the
numpy forward pass of a `TesslyNet`'s weights (the shipped ones, a ``policy.npz`` or a
checkpoint) over a whole round's leaves at once; `tessly_rl.search.torch.TorchEvaluator`
runs a torch module."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ..agents.learned import FORWARD_CHUNK, NumpyNet, load_weights, one_blas_thread, shipped_weights
from ..observation import network_inputs
from .core import LeafBatch, complete_values


def network_judgement(logits: np.ndarray, value: np.ndarray, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
    """A network's dense output as a search's answer: the logits of the legal actions, and
    four-seat values (a one-output head's mover value completed by `complete_values`)."""
    legal_logits = np.ascontiguousarray(logits[leaves.leaf_of_action(), leaves.legal_actions], np.float32)
    value = np.asarray(value, np.float32)
    values = value.reshape(-1, 4) if value.ndim == 2 and value.shape[1] == 4 else complete_values(value)
    return legal_logits, values


class NetworkEvaluator:
    """Judges leaves with a network's numpy forward pass, its rows split over `threads`
    Python threads (each product on one BLAS thread; numpy releases the GIL while it
    multiplies). `weights` is a `NumpyNet`, a path to weights (``.npz``, or a ``.pt``
    checkpoint, which needs torch), or None for the shipped network."""

    def __init__(self, weights: NumpyNet | str | os.PathLike[str] | None = None, threads: int = 1) -> None:
        if weights is None:
            self.net = shipped_weights()
        elif isinstance(weights, NumpyNet):
            self.net = weights
        else:
            self.net = load_weights(weights)
        if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= 256:
            raise ValueError(f"threads must be an int in 1..256, got {threads!r}")
        self.threads = threads
        self._pool = ThreadPoolExecutor(threads) if threads > 1 else None

    def __call__(self, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        board, constants = network_inputs(leaves.observation)
        n = board.shape[0]
        with one_blas_thread():
            if self._pool is None or n <= FORWARD_CHUNK:
                logits, value = self.net.forward_rows(board, constants)
            else:
                step = max(FORWARD_CHUNK, -(-n // self.threads))
                starts = range(0, n, step)
                parts = list(
                    self._pool.map(
                        lambda a: self.net.forward_rows(board[a : a + step], constants[a : a + step]), starts
                    )
                )
                logits = np.concatenate([p[0] for p in parts])
                value = np.concatenate([p[1] for p in parts])
        return network_judgement(logits, value, leaves)

    def __repr__(self) -> str:
        return f"NetworkEvaluator(threads={self.threads})"
