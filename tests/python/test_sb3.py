"""The Stable-Baselines3 adapter, with MaskablePPO. Runs where the "sb3" extra (and so
torch) is installed; the other environments skip it."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sb3_contrib")
torch = pytest.importorskip("torch")

from sb3_contrib import MaskablePPO  # noqa: E402
from sb3_contrib.common.maskable.utils import get_action_masks, is_masking_supported  # noqa: E402

import tessly_rl.torch as tessly_torch  # noqa: E402
from tessly_rl import PyTessly  # noqa: E402
from tessly_rl.sb3 import SB3VecEnv, TesslyPolicy  # noqa: E402


@pytest.mark.parametrize(
    "opponents", [{"opponents": "random"}, {"opponents": ("lookahead", "mcts", "greedy"), "opponent_simulations": 4}]
)
def test_vec_env_contract(opponents):
    env = SB3VecEnv(3, reward_mode="score", **opponents)
    env.seed(5)
    obs = env.reset()
    assert obs.shape == (3, 20, 20, 100) and is_masking_supported(env)
    masks = get_action_masks(env)
    assert masks.shape == (3, 36400) and masks.dtype == np.bool_
    ends = 0
    for step in range(150):
        actions = np.array([np.flatnonzero(m)[0] for m in get_action_masks(env)])
        if step % 25 == 0:
            labels = env.teacher_actions("lookahead")
            assert all(get_action_masks(env)[i, label] for i, label in enumerate(labels))
        obs, rewards, dones, infos = env.step(actions)
        for i in np.flatnonzero(dones):
            ends += 1
            info = infos[i]
            assert info["terminal_observation"].shape == (20, 20, 100)
            assert info["episode"]["r"] == rewards[i] and info["episode"]["l"] >= 1
            assert "illegal_action" not in info
            # The new episode is already there: its state is fresh, its learner to move.
            assert not PyTessly.from_bytes(env.vector_env.states()[i]).is_over
    assert ends > 0


def test_a_refused_step_leaves_the_masks_as_they_were():
    env = SB3VecEnv(2, opponents="greedy")
    env.seed(1)
    env.reset()
    masks = get_action_masks(env)
    actions = np.array([np.flatnonzero(m)[0] for m in masks])
    actions[1] = 36400
    env.step_async(actions)
    with pytest.raises(ValueError, match=r"actions\[1\]"):
        env.step_wait()
    np.testing.assert_array_equal(get_action_masks(env), masks)
    actions[1] = np.flatnonzero(masks[1])[0]
    _, _, _, infos = env.step(actions)
    assert not any(info.get("illegal_action") for info in infos)


def test_maskable_ppo_trains_through_the_adapter():
    torch.set_num_threads(1)
    env = SB3VecEnv(4, opponents="random", observation="compact")
    model = MaskablePPO(
        "MultiInputPolicy",
        env,
        n_steps=64,
        batch_size=64,
        n_epochs=1,
        seed=0,
        verbose=0,
        policy_kwargs={"net_arch": [32]},
    )
    before = [p.detach().clone() for p in model.policy.parameters()]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no read-only mask or dtype warnings on the way
        model.learn(total_timesteps=2048)
    assert len(model.ep_info_buffer) > 0  # episodes finished and were logged
    assert any(not torch.equal(a, b) for a, b in zip(before, model.policy.parameters()))
    # The masked policy never takes an illegal action.
    obs = env.reset()
    for _ in range(50):
        actions, _ = model.predict(obs, action_masks=get_action_masks(env))
        obs, _, dones, infos = env.step(actions)
        assert not any(info.get("illegal_action") for info in infos)


def assert_plays_legally(model, env, steps=40, deterministic=False):
    obs = env.reset()
    for _ in range(steps):
        masks = get_action_masks(env)
        actions, _ = model.predict(obs, action_masks=masks, deterministic=deterministic)
        assert masks[np.arange(env.num_envs), actions].all()
        obs, _, _, infos = env.step(actions)
        assert not any(info.get("illegal_action") for info in infos)


def test_tessly_policy_trains_and_plays_only_legal_actions(tmp_path):
    torch.set_num_threads(2)
    env = SB3VecEnv(16, opponents="random", observation="compact")
    model = MaskablePPO(TesslyPolicy, env, n_steps=64, batch_size=256, n_epochs=2, seed=0, verbose=0)
    before = [p.detach().clone() for p in model.policy.parameters()]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.learn(total_timesteps=4096)
    assert model.num_timesteps >= 4096 and len(model.ep_info_buffer) > 0
    assert all(not torch.equal(a, b) for a, b in zip(before, model.policy.parameters()))
    assert_plays_legally(model, env)
    assert_plays_legally(model, env, steps=10, deterministic=True)

    # The distribution the policy trains with is the exact one over the legal actions.
    obs = env.reset()
    masks = get_action_masks(env)
    obs_tensor, _ = model.policy.obs_to_tensor(obs)
    with torch.no_grad():
        dist = model.policy.get_distribution(obs_tensor, action_masks=masks).distribution
        logits, _ = model.policy.net(*tessly_torch.split_observation(obs_tensor))
    legal = torch.from_numpy(masks)
    expected = torch.softmax(logits.masked_fill(~legal, float("-inf")), dim=1)
    torch.testing.assert_close(dist.probs, expected)

    # Saved and loaded, it plays the same deterministic moves.
    model.save(tmp_path / "model.zip")
    loaded = MaskablePPO.load(tmp_path / "model.zip", env=env)
    assert isinstance(loaded.policy, TesslyPolicy) and loaded.policy.net_kwargs == model.policy.net_kwargs
    first, _ = model.predict(obs, action_masks=masks, deterministic=True)
    again, _ = loaded.predict(obs, action_masks=masks, deterministic=True)
    assert np.array_equal(first, again)


def test_tessly_policy_on_full_planes_and_refuses_other_spaces():
    env = SB3VecEnv(4, opponents="greedy")
    model = MaskablePPO(
        TesslyPolicy, env, n_steps=32, batch_size=64, n_epochs=1, seed=1, policy_kwargs={"conv_channels": 8}
    )
    model.learn(total_timesteps=128)
    assert_plays_legally(model, env, steps=10)
    with pytest.raises(ValueError, match="needs the game's observations"):
        MaskablePPO(TesslyPolicy, "CartPole-v1")


@pytest.mark.parametrize("observation", ["compact", "full"])
def test_bool_mask_buffers_train_exactly_as_the_float_ones(observation):
    # The same seed, the same rollouts and updates: only the masks' storage differs.
    from tessly_rl.sb3 import MaskDictRolloutBuffer, MaskRolloutBuffer, mask_rollout_buffer

    torch.set_num_threads(1)
    settings = {"n_steps": 8, "batch_size": 16, "n_epochs": 2, "seed": 3, "verbose": 0}
    models = []
    for bools in (False, True):
        env = SB3VecEnv(4, opponents="random", observation=observation)
        buffer = {"rollout_buffer_class": mask_rollout_buffer(env.observation_space)} if bools else {}
        small = {"conv_channels": 8, "conv_layers": 1}
        model = MaskablePPO(TesslyPolicy, env, policy_kwargs=small, **buffer, **settings)
        model.learn(total_timesteps=64)
        models.append(model)
    floats, bools = models
    expected = MaskDictRolloutBuffer if observation == "compact" else MaskRolloutBuffer
    assert type(bools.rollout_buffer) is expected and bools.rollout_buffer.action_masks.dtype == np.bool_
    assert floats.rollout_buffer.action_masks.dtype == np.float32
    np.testing.assert_array_equal(bools.rollout_buffer.action_masks, floats.rollout_buffer.action_masks != 0)
    for a, b in zip(floats.policy.parameters(), bools.policy.parameters(), strict=True):
        torch.testing.assert_close(a, b, rtol=0, atol=0)


def test_sb3_models_and_their_snapshots_are_batched_opponents(tmp_path):
    from stable_baselines3 import PPO

    from tessly_rl import VectorEnv
    from tessly_rl.sb3 import model_opponent

    torch.set_num_threads(1)
    model = MaskablePPO(TesslyPolicy, SB3VecEnv(2, observation="compact"), policy_kwargs={"conv_channels": 8}, seed=0)
    model.save(tmp_path / "snapshot.zip")
    snapshot = model_opponent(MaskablePPO.load(tmp_path / "snapshot.zip"), name="snapshot")
    full = MaskablePPO(TesslyPolicy, SB3VecEnv(2), policy_kwargs={"conv_channels": 8}, seed=0)
    for opponents in ([model_opponent(model), snapshot, "greedy"], [model_opponent(full, deterministic=False)] * 3):
        env = VectorEnv(3, opponents=opponents, seat=0)
        env.reset(seed=2)
        for _ in range(15):
            _, _, _, _, infos = env.step(env.action_masks().argmax(axis=1))
            assert not infos["illegal_action"].any()
    # A model that does not mask chooses illegal actions, which are refused with its name.
    unmasked = model_opponent(PPO("MultiInputPolicy", SB3VecEnv(1, observation="compact"), seed=0))
    env = VectorEnv(2, opponents=unmasked, seat=0)
    env.reset(seed=1)
    with pytest.raises(ValueError, match="'PPO model'.*not legal"):
        for _ in range(5):
            env.step(env.action_masks().argmax(axis=1))
