"""Gymnasium spaces of batched observations, without per-game bounds."""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium import spaces
from gymnasium.vector.utils import batch_space


class BatchedBox(spaces.Box):
    """``batch_space(single, n)`` of a Box, equal to it, with the bounds and their flags
    broadcast from the single space's instead of repeated n times: at 4,096 games of full
    observations the repeated arrays alone take over 300 MB, and building them more."""

    def __init__(self, single: spaces.Box, n: int) -> None:
        super().__init__(single.low, single.high, single.shape, single.dtype)
        shape = (n, *single.shape)
        self.low = np.broadcast_to(self.low, shape)
        self.high = np.broadcast_to(self.high, shape)
        self.bounded_below = np.broadcast_to(self.bounded_below, shape)
        self.bounded_above = np.broadcast_to(self.bounded_above, shape)
        self._shape = shape
        self._single, self._n = single, n

    def __reduce__(self) -> tuple[Any, ...]:
        # Copies and pickles are built the same way, not from n-fold arrays.
        return type(self), (self._single, self._n), {"_np_random": self._np_random}


def batched_space(single: spaces.Space[Any], n: int) -> spaces.Space[Any]:
    """The space of n games' observations: `batch_space`, without per-game bounds."""
    if isinstance(single, spaces.Box):
        return BatchedBox(single, n)
    if isinstance(single, spaces.Dict):
        return spaces.Dict({key: batched_space(space, n) for key, space in single.spaces.items()})
    return batch_space(single, n)
