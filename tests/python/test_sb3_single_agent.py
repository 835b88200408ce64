"""Stable-Baselines3: MaskablePPO trains and predicts on the Gymnasium environment, made
through Gymnasium's registry and wrappers, without a warning. Needs torch and sb3-contrib
(the SB3 suite's venv); skipped elsewhere."""

import warnings

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
torch = pytest.importorskip("torch")
sb3_contrib = pytest.importorskip("sb3_contrib")

from sb3_contrib.common.maskable.utils import get_action_masks, is_masking_supported

from tessly_rl import GYMNASIUM_ID, RandomAgent, SingleAgentEnv  # noqa: F401 (registers the env)


def test_maskable_ppo_learns_and_predicts_without_warnings():
    torch.set_num_threads(1)
    env = gymnasium.make(GYMNASIUM_ID, opponents=RandomAgent(), reward_mode="rank")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert is_masking_supported(env)
        model = sb3_contrib.MaskablePPO(
            "MlpPolicy", env, n_steps=32, batch_size=32, n_epochs=1, seed=0, device="cpu", verbose=0
        )
        model.learn(total_timesteps=64)
        obs, _ = env.reset(seed=1)
        for _ in range(3):
            masks = get_action_masks(env)
            action, _ = model.predict(obs, action_masks=masks, deterministic=True)
            assert masks[int(action)]
            obs, _, terminated, _, info = env.step(action)
            assert not terminated and "illegal_action" not in info
        # The README's form, straight from the unwrapped env.
        model.predict(obs, action_masks=env.unwrapped.action_masks())
    assert model.num_timesteps == 64 and np.any(get_action_masks(env))
