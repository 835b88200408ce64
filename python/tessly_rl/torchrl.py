"""TorchRL environments over the single-game env and the batched `VectorEnv`.

`make_env` wraps either in TorchRL's `GymWrapper` so that the learner's legal actions
reach the TensorDict as ``"action_mask"`` and TorchRL's `ActionMask` transform masks the
env's actions with them: ``env.rand_action()`` and a policy that samples the env's
action domain choose only legal actions. The batched env runs with Gymnasium's DISABLED autoreset, the
mode in which TorchRL's own partial resets (``"_reset"``) restart exactly the games that
ended.
"""

from __future__ import annotations

from typing import Any

import numpy as np

try:
    import gymnasium
    import torch
    from gymnasium import spaces
    from gymnasium.vector import AutoresetMode
    from torchrl.data import Binary, Bounded, Categorical, Composite, Unbounded
    from torchrl.envs import ActionMask, GymWrapper, TransformedEnv
    from torchrl.envs.gym_like import default_info_dict_reader
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.torchrl needs TorchRL: pip install 'tessly-rl[torchrl]'") from error

from .envs.forms import observation_form
from .envs.single_agent import SingleAgentEnv
from .envs.vector import VectorEnv
from .facts import NUM_ACTIONS, NUM_AGENTS

# TorchRL keeps its own "done" at the root of the TensorDict, where a dict observation's
# keys also go: the compact observation's done flags are renamed to this.
DONE_FLAGS_KEY = "done_flags"

# The VectorEnv arguments that the TorchRL route sets itself.
_FIXED_VECTOR_ARGUMENTS = ("autoreset_mode", "mask_in_info", "legal_actions")


class _TensorInfos(gymnasium.Wrapper[Any, Any, Any, Any]):
    """The single-game env with the infos TorchRL reads as arrays: ``action_mask`` a new
    bool array (the env's is a read-only uint8 view, which TorchRL's mask transform cannot
    apply) and ``seat`` an int64."""

    def reset(self, **kwargs: Any) -> tuple[Any, dict[str, Any]]:
        observation, info = self.env.reset(**kwargs)
        return observation, self._as_arrays(info)

    def step(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        observation, reward, terminated, truncated, info = self.env.step(action)
        return observation, reward, terminated, truncated, self._as_arrays(info)

    @staticmethod
    def _as_arrays(info: dict[str, Any]) -> dict[str, Any]:
        return {**info, "action_mask": np.asarray(info["action_mask"]).astype(np.bool_), "seat": np.int64(info["seat"])}


class _RenamedDoneFlags(gymnasium.vector.VectorWrapper):
    """The compact batched env with its observation's ``done`` flags under `DONE_FLAGS_KEY`."""

    def __init__(self, env: VectorEnv) -> None:
        super().__init__(env)
        self.single_observation_space = self._renamed_space(env.single_observation_space)
        self.observation_space = self._renamed_space(env.observation_space)

    @property
    def autoreset_mode(self) -> AutoresetMode:
        # TorchRL reads the mode from the outer env to decide how it resets.
        mode: AutoresetMode = self.env.unwrapped.autoreset_mode  # type: ignore[attr-defined]
        return mode

    def action_masks(self) -> np.ndarray:
        masks: np.ndarray = self.env.unwrapped.action_masks()  # type: ignore[attr-defined]
        return masks

    @staticmethod
    def _renamed_space(space: Any) -> spaces.Dict:
        return spaces.Dict({_renamed(key): value for key, value in space.spaces.items()})

    @staticmethod
    def _renamed_observation(observation: dict[str, Any]) -> dict[str, Any]:
        return {_renamed(key): value for key, value in observation.items()}

    def reset(self, **kwargs: Any) -> tuple[Any, dict[str, Any]]:
        observation, infos = self.env.reset(**kwargs)
        return self._renamed_observation(observation), infos

    def step(self, actions: Any) -> tuple[Any, Any, Any, Any, dict[str, Any]]:
        observation, rewards, terminated, truncated, infos = self.env.step(actions)
        return self._renamed_observation(observation), rewards, terminated, truncated, infos


def _renamed(key: str) -> str:
    return DONE_FLAGS_KEY if key == "done" else key


def _info_reader(batch: torch.Size, device: Any) -> default_info_dict_reader:
    """Reads the infos that every reset and step hold, with their shapes and types (of the
    env's batch size) given so that TorchRL needs no trial rollout to find them."""
    b = tuple(batch)
    fields: dict[str, Any] = {
        "action_mask": Binary(n=NUM_ACTIONS, shape=(*b, NUM_ACTIONS), dtype=torch.bool, device=device),
        "seat": Bounded(0, NUM_AGENTS - 1, shape=b, dtype=torch.int64, device=device),
    }
    if b:
        # The single-game env says nothing of illegal actions until one is played, and
        # gives scores only at the match's end; the batched env fills both every call.
        fields["illegal_action"] = Categorical(2, shape=b, dtype=torch.bool, device=device)
        fields["scores"] = Unbounded(shape=(*b, NUM_AGENTS), dtype=torch.int16, device=device)
    return default_info_dict_reader(list(fields), spec=Composite(fields, shape=batch, device=device))


def make_env(
    num_envs: int | None = None,
    *,
    observation: str = "full",
    categorical_action_encoding: bool = True,
    device: str | torch.device = "cpu",
    **kwargs: Any,
) -> TransformedEnv:
    """A TorchRL env of one game (``num_envs=None``, a `SingleAgentEnv`) or of `num_envs`
    games stepped together (a `VectorEnv`, batch size ``(num_envs,)``), with its actions
    masked by the learner's legal actions (TorchRL's `ActionMask` over the
    ``"action_mask"`` entry, a (36400,) bool per game).

    ``kwargs`` go to the env's constructor (``opponents``, ``seat``, ``reward_mode``,
    ``threads``, ...). The batched env's autoreset, mask and legal-action forms are the
    route's own: passing ``autoreset_mode``, ``mask_in_info`` or ``legal_actions`` is a
    ValueError. ``observation="compact"`` (batched only) gives the entries ``board``,
    ``pieces`` and ``done_flags`` (the observation's ``done``, renamed so as not to clash
    with TorchRL's own ``done``); "full" gives ``observation``, the (20, 20, 100) planes.
    Actions are indices (a masked `Categorical`), or with
    ``categorical_action_encoding=False`` one-hot vectors (a masked `OneHot`). The
    TensorDict also holds ``seat`` (the learner's seat), and in the batched env
    ``scores`` and ``illegal_action`` (meaningful where the episode has ended).
    """
    form = observation_form(observation)
    base: gymnasium.Env[Any, Any] | gymnasium.vector.VectorEnv
    if num_envs is None:
        if form.compact:
            raise ValueError('observation="compact" needs the batched env: pass num_envs')
        base = _TensorInfos(SingleAgentEnv(**kwargs))
    else:
        fixed = sorted(set(_FIXED_VECTOR_ARGUMENTS) & set(kwargs))
        if fixed:
            raise ValueError(f"make_env sets {', '.join(fixed)} itself")
        vector = VectorEnv(
            num_envs,
            observation=observation,
            autoreset_mode=AutoresetMode.DISABLED,
            mask_in_info=True,
            legal_actions="mask",
            **kwargs,
        )
        base = _RenamedDoneFlags(vector) if form.compact else vector
    env = GymWrapper(base, categorical_action_encoding=categorical_action_encoding, device=device)
    env.set_info_dict_reader(_info_reader(env.batch_size, device))
    return TransformedEnv(env, ActionMask())
