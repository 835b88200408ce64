"""`VectorEnv` as a Stable-Baselines3 `VecEnv`: N games in one process, no subprocesses,
with ``env_method("action_masks")`` for sb3-contrib's MaskablePPO."""

from __future__ import annotations

import time
from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env.base_vec_env import VecEnv, VecEnvIndices, VecEnvStepReturn

from ..envs.vector import VectorEnv


class SB3VecEnv(VecEnv):
    """A `VectorEnv` of ``num_envs`` games (the keyword arguments go to it) in the shape
    Stable-Baselines3 expects: episodes restart within the ending step, whose info holds
    ``terminal_observation`` and ``episode`` (return, length, time, as SB3's Monitor
    writes it, so that ``ep_rew_mean`` is logged), and ``env_method("action_masks")``
    returns each game's legal actions. With ``legal_actions="list"`` (or a tuple with it:
    the mask is then built from the lists when asked for) `legal_action_lists` gives them
    as index lists, a few hundred bytes a game in place of the mask's 36,400."""

    def __init__(self, num_envs: int = 1, **kwargs: Any) -> None:
        kwargs.setdefault("copy", False)
        self.vector_env = VectorEnv(num_envs, autoreset_mode=AutoresetMode.SAME_STEP, **kwargs)
        self.render_mode = None
        super().__init__(num_envs, self.vector_env.single_observation_space, self.vector_env.single_action_space)
        self._actions: np.ndarray | None = None
        self._returns = np.zeros(num_envs, np.float64)
        self._lengths = np.zeros(num_envs, np.int64)
        self._start = time.time()

    def reset(self) -> Any:
        seed = self._seeds[0]
        obs, _ = self.vector_env.reset(seed=seed)
        self._reset_seeds()
        self._reset_options()
        self._returns[:] = 0
        self._lengths[:] = 0
        return self._copy(obs)

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = np.asarray(actions).reshape(self.num_envs)

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("step_async() must come before step_wait()")
        obs, rewards, terminated, truncated, infos = self.vector_env.step(self._actions)
        self._actions = None
        self._returns += rewards
        self._lengths += 1
        dones = terminated | truncated
        out: list[dict[str, Any]] = [{} for _ in range(self.num_envs)]
        for i in np.flatnonzero(dones):
            info = out[i]
            info["terminal_observation"] = infos["final_obs"][i]
            info["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
            info["episode"] = {
                "r": float(self._returns[i]),
                "l": int(self._lengths[i]),
                "t": round(time.time() - self._start, 6),
            }
            info["scores"] = infos["scores"][i]
            if infos["illegal_action"][i]:
                info["illegal_action"] = True
            self._returns[i] = 0
            self._lengths[i] = 0
        return self._copy(obs), rewards.astype(np.float32), dones, out

    def _copy(self, obs: Any) -> Any:
        # The vector env reuses its arrays; SB3 keeps references to what step returns.
        if isinstance(obs, dict):
            return {key: value.copy() for key, value in obs.items()}
        return obs.copy()

    def action_masks(self) -> np.ndarray:
        """The legal actions of every game, (num_envs, 36400) bool (a copy)."""
        return self.vector_env.action_masks().copy()

    def legal_action_lists(self) -> tuple[np.ndarray, np.ndarray]:
        """The legal actions of every game as `VectorEnv.legal_action_lists` gives them:
        (num_envs, capacity) int32 ascending indices (row i's are ``[i, :counts[i]]``), and
        (num_envs,) int32 counts (copies)."""
        actions, counts = self.vector_env.legal_action_lists()
        return actions.copy(), counts.copy()

    def teacher_actions(self, name: str, *, seed: int | None = None, **budget: Any) -> np.ndarray:
        """What the native policy `name` would play for every learner now, as
        `VectorEnv.teacher_actions`: (num_envs,) int64, changing no trajectory."""
        return self.vector_env.teacher_actions(name, seed=seed, **budget)

    def close(self) -> None:
        self.vector_env.close()

    def _indices(self, indices: VecEnvIndices) -> list[int]:
        return list(self._get_indices(indices))

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> list[Any]:
        if attr_name == "action_masks":
            return [self._mask_of(i) for i in self._indices(indices)]
        value = getattr(self.vector_env, attr_name)
        return [value for _ in self._indices(indices)]

    def _mask_of(self, i: int) -> Any:
        return lambda: self.vector_env.action_masks()[i].copy()

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        setattr(self.vector_env, attr_name, value)

    def env_method(
        self, method_name: str, *method_args: Any, indices: VecEnvIndices = None, **method_kwargs: Any
    ) -> list[Any]:
        if method_name == "action_masks":
            masks = self.vector_env.action_masks()
            return [masks[i].copy() for i in self._indices(indices)]
        method = getattr(self.vector_env, method_name)
        result = method(*method_args, **method_kwargs)
        return [result for _ in self._indices(indices)]

    def env_is_wrapped(self, wrapper_class: type, indices: VecEnvIndices = None) -> list[bool]:
        return [False for _ in self._indices(indices)]

    def get_images(self) -> Sequence[np.ndarray | None]:
        return [None for _ in range(self.num_envs)]
