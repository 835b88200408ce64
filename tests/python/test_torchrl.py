"""The TorchRL route: an env that TorchRL's checks accept, the learner's mask carried into
the TensorDict and applied to the env's actions, and the compact observation's keys. Skipped
without TorchRL."""

import numpy as np
import pytest

pytest.importorskip("torchrl")

import torch  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402
from torchrl.envs.utils import check_env_specs  # noqa: E402

from tessly_rl.envs.vector import VectorEnv  # noqa: E402
from tessly_rl.torchrl import make_env  # noqa: E402

# (num_envs, observation, the observation's entries in the TensorDict)
CASES = [
    (None, "full", {"observation"}),
    (3, "full", {"observation"}),
    (3, "compact", {"board", "pieces", "done_flags"}),
]


def make(num_envs, observation):
    # The native random opponents keep the batched cases fast.
    return make_env() if num_envs is None else make_env(num_envs, observation=observation, opponents="random")


def own_env(env):
    """The tessly env under TorchRL's wrapper and ours."""
    return env.base_env._env.unwrapped


@pytest.mark.parametrize(("num_envs", "observation", "keys"), CASES)
def test_envs_pass_torchrl_checks(num_envs, observation, keys):
    env = make(num_envs, observation)
    check_env_specs(env, seed=3)
    td = env.reset()
    assert keys <= set(td.keys())
    assert td["action_mask"].dtype == torch.bool
    assert env.batch_size == (() if num_envs is None else (num_envs,))


@pytest.mark.parametrize(("num_envs", "observation", "keys"), CASES)
def test_masked_random_rollout_plays_only_the_envs_legal_actions(num_envs, observation, keys):
    """A rollout long enough for several episodes per game (and so TorchRL's partial
    resets): every action drawn from the masked actions is legal in the mask, the mask is the
    env's own at each step, and no step is judged illegal."""
    env = make(num_envs, observation)
    env.set_seed(11)
    td = env.reset()
    episodes_ended = 0
    for _ in range(70):
        mask = td["action_mask"]
        assert torch.equal(mask, torch.as_tensor(own_env(env).action_masks()).reshape(mask.shape))
        assert mask.any(-1).all(), "a live game always has a legal action"
        td = env.rand_action(td)
        chosen = td["action"]
        assert mask.gather(-1, chosen.unsqueeze(-1)).all()
        out, td = env.step_and_maybe_reset(td)
        assert (out["next", "reward"] > own_env(env).illegal_reward).all()
        episodes_ended += int(out["next", "done"].sum())
    # The random opponents and greedy ones end a match in about 20 learner moves.
    assert episodes_ended >= (2 if num_envs is None else 2 * num_envs)


def test_compact_entries_are_the_envs_observation():
    """The same seed gives the compact batch's own observation, its done flags renamed."""
    env = make_env(2, observation="compact", opponents="random")
    td = env.reset(seed=5)
    direct = VectorEnv(2, observation="compact", opponents="random", autoreset_mode=AutoresetMode.DISABLED)
    observation, _ = direct.reset(seed=5)
    for key, renamed in [("board", "board"), ("pieces", "pieces"), ("done", "done_flags")]:
        np.testing.assert_array_equal(td[renamed].numpy(), observation[key])
    assert td["done"].shape == (2, 1), "TorchRL's own done keeps its place"


@pytest.mark.parametrize(
    ("num_envs", "kwargs", "message"),
    [
        (None, {"observation": "compact"}, "needs the batched env"),
        (2, {"autoreset_mode": "NextStep"}, "sets autoreset_mode"),
        (2, {"mask_in_info": False, "legal_actions": "list"}, "sets legal_actions, mask_in_info"),
        (2, {"observation": "planes"}, "observation"),
    ],
)
def test_refused_arguments(num_envs, kwargs, message):
    with pytest.raises(ValueError, match=message):
        make_env(num_envs, **kwargs)
