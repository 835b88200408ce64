"""Evaluators for the guided search from trained networks: `NetworkEvaluator` runs the
numpy forward pass of a `TesslyNet`'s weights (the shipped ones, a ``policy.npz`` or a
checkpoint) over a whole round's leaves at once; `tessly_rl.search.torch.TorchEvaluator`
runs a torch module."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from ..agents.learned import NumpyNet, load_weights, shipped_weights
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
    """Judges leaves with a network's numpy forward pass, in batches of at most
    `max_batch` positions. `weights` is a `NumpyNet`, a path to weights (``.npz``, or a
    ``.pt`` checkpoint, which needs torch), or None for the shipped network."""

    def __init__(self, weights: NumpyNet | str | os.PathLike[str] | None = None, max_batch: int = 256) -> None:
        if weights is None:
            self.net = shipped_weights()
        elif isinstance(weights, NumpyNet):
            self.net = weights
        else:
            self.net = load_weights(weights)
        if isinstance(max_batch, bool) or not isinstance(max_batch, int) or max_batch < 1:
            raise ValueError(f"max_batch must be a positive int, got {max_batch!r}")
        self.max_batch = max_batch

    def __call__(self, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        board, constants = network_inputs(leaves.observation)
        parts: list[tuple[Any, Any]] = []
        for start in range(0, board.shape[0], self.max_batch):
            stop = start + self.max_batch
            parts.append(self.net.forward(board[start:stop], constants[start:stop]))
        logits = np.concatenate([p[0] for p in parts])
        value = np.concatenate([np.asarray(p[1]) for p in parts])
        return network_judgement(logits, value, leaves)

    def __repr__(self) -> str:
        return f"NetworkEvaluator(max_batch={self.max_batch})"
