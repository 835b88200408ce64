"""Rollout buffers for sb3-contrib's MaskablePPO that keep the action masks as booleans.

sb3-contrib's own buffers hold each step's mask as float32 and allocate them afresh, filled
with ones, at every rollout: with 36,400 actions that is 145,600 bytes per env and step
written, copied when the buffer is flattened and turned into a float tensor for every
minibatch, more than the rest of a step costs. These buffers hold one byte per action
(allocated once, reused by every rollout) and hand the minibatches' masks on as bool
tensors, which `TesslyPolicy` and sb3-contrib's own policies take as they are.

Pass one as MaskablePPO's ``rollout_buffer_class``: `MaskDictRolloutBuffer` for dict
observations (``observation="compact"``), `MaskRolloutBuffer` for the planes, or
`mask_rollout_buffer(env.observation_space)` to pick.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium import spaces
from sb3_contrib.common.maskable.buffers import MaskableDictRolloutBuffer, MaskableRolloutBuffer
from stable_baselines3.common.buffers import DictRolloutBuffer, RolloutBuffer


def mask_width(action_space: spaces.Space[Any]) -> int:
    """The entries of one step's mask for the action spaces sb3-contrib masks."""
    if isinstance(action_space, spaces.Discrete):
        return int(action_space.n)
    if isinstance(action_space, spaces.MultiDiscrete):
        return int(np.sum(action_space.nvec))
    if isinstance(action_space, spaces.MultiBinary) and isinstance(action_space.n, int):
        return 2 * action_space.n  # one mask per binary outcome
    raise ValueError(f"Unsupported action space {action_space} for a masked rollout buffer")


class _BoolMasks:
    """The mask storage both buffers share: (buffer_size, n_envs, width) bool, allocated on
    the first reset and reused by every later one (each `add` writes its step's row)."""

    buffer_size: int
    n_envs: int
    action_space: spaces.Space[Any]
    pos: int
    action_masks: np.ndarray
    mask_dims: int
    _mask_store: np.ndarray | None = None

    def _reset_masks(self) -> None:
        self.mask_dims = mask_width(self.action_space)
        shape = (self.buffer_size, self.n_envs, self.mask_dims)
        if self._mask_store is None or self._mask_store.shape != shape:
            self._mask_store = np.ones(shape, np.bool_)
        # `get` replaces action_masks with a flattened copy; the store itself stays as is.
        self.action_masks = self._mask_store

    def _add_masks(self, action_masks: np.ndarray | None) -> None:
        row = self.action_masks[self.pos]
        if action_masks is None:
            row[...] = True  # no mask given: every action legal, as sb3-contrib's buffers
        else:
            masks = np.asarray(action_masks).reshape(self.n_envs, self.mask_dims)
            row[...] = masks if masks.dtype == np.bool_ else masks != 0


class MaskRolloutBuffer(_BoolMasks, MaskableRolloutBuffer):
    """`MaskableRolloutBuffer` (array observations) with bool masks."""

    def reset(self) -> None:
        self._reset_masks()
        RolloutBuffer.reset(self)

    def add(self, *args: Any, action_masks: np.ndarray | None = None, **kwargs: Any) -> None:
        self._add_masks(action_masks)
        RolloutBuffer.add(self, *args, **kwargs)


class MaskDictRolloutBuffer(_BoolMasks, MaskableDictRolloutBuffer):
    """`MaskableDictRolloutBuffer` (dict observations) with bool masks."""

    def reset(self) -> None:
        self._reset_masks()
        DictRolloutBuffer.reset(self)

    def add(self, *args: Any, action_masks: np.ndarray | None = None, **kwargs: Any) -> None:
        self._add_masks(action_masks)
        DictRolloutBuffer.add(self, *args, **kwargs)


def mask_rollout_buffer(observation_space: spaces.Space[Any]) -> type[MaskRolloutBuffer] | type[MaskDictRolloutBuffer]:
    """The bool-mask buffer class for an env's observation space, for MaskablePPO's
    ``rollout_buffer_class``."""
    return MaskDictRolloutBuffer if isinstance(observation_space, spaces.Dict) else MaskRolloutBuffer
