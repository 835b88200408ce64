"""One short use of an extra of the package, run in a venv that holds the package with that
extra alone (tests/suites/85-extras.sh): each goes through the code that the extra is for,
so that a dependency the extra lacks fails with the import that needs it.
    python tests/suites/extras_smoke.py EXTRA
"""

import os
import subprocess
import sys
import tempfile

import numpy as np


def run(*args):
    """A command of the package's own, which must succeed."""
    subprocess.run(args, check=True, timeout=600, stdout=subprocess.DEVNULL)


def pettingzoo():
    import tessly_rl

    env = tessly_rl.env()
    env.reset()
    for agent in env.agent_iter():
        _, _, terminated, truncated, _ = env.last()
        env.step(None if terminated or truncated else int(np.flatnonzero(env.observe(agent)["action_mask"])[0]))
    parallel = tessly_rl.parallel_env()
    parallel.reset()
    assert parallel.state().shape == parallel.state_space.shape


def gymnasium():
    import gymnasium as gym

    import tessly_rl

    env = gym.make(tessly_rl.GYMNASIUM_ID)
    env.reset(seed=0)
    env.step(int(np.flatnonzero(env.unwrapped.action_masks())[0]))
    vector = gym.wrappers.vector.RecordEpisodeStatistics(tessly_rl.VectorEnv(2, opponents="random", mask_in_info=True))
    _, infos = vector.reset(seed=0)
    episodes = 0
    for _ in range(60):
        _, _, _, _, infos = vector.step(np.argmax(infos["action_mask"], axis=1))
        episodes += int(infos["_episode"].sum()) if "episode" in infos else 0
    assert episodes >= 2, episodes


def cli():
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "board.png")
        run("tessly-rl", "--matches", "3", "--agents", "random")
        run("tessly-rl", "--png", image)
        assert os.path.getsize(image) > 0


def all():  # noqa: A001 - the extra's name
    pettingzoo()
    gymnasium()
    cli()


def sb3():
    import torch
    from sb3_contrib import MaskablePPO

    from tessly_rl.sb3 import SB3VecEnv, TesslyPolicy

    assert torch.version.cuda is None, f"a CUDA build of torch: {torch.__version__}"
    env = SB3VecEnv(2, opponents="random", observation="compact")
    model = MaskablePPO(TesslyPolicy, env, n_steps=16, batch_size=32, n_epochs=1, seed=0)
    model.learn(total_timesteps=32)
    assert model.num_timesteps >= 32


def train():
    import torch

    assert torch.version.cuda is None, f"a CUDA build of torch: {torch.__version__}"
    with tempfile.TemporaryDirectory() as folder:
        run(
            "tessly-rl", "train", "--minutes", "0.05", "--games", "4", "--threads", "1", "--teacher", "greedy",
            "--opponents", "random", "--eval-minutes", "1", "--eval-matches", "4", "--final-eval-matches", "4",
            "--conv-channels", "8", "--conv-layers", "1", "--value-hiddens", "8", "--batch-size", "16",
            "--ladder", "greedy,random", "--ladder-matches", "4", "--rating-matches", "4", "--no-progress",
            "--out", folder,
        )  # fmt: skip
        assert os.path.exists(os.path.join(folder, "policy.npz"))
        assert os.path.exists(os.path.join(folder, "ladder.json"))


def rllib():
    import gymnasium as gym
    import torch
    from ray.rllib.core.columns import Columns

    from tessly_rl.facts import NUM_ACTIONS
    from tessly_rl.rllib import TesslyMultiAgentEnv, TesslyTorchRLModule, observation_space

    assert torch.version.cuda is None, f"a CUDA build of torch: {torch.__version__}"
    env = TesslyMultiAgentEnv()
    observations, _ = env.reset(seed=0)
    module = TesslyTorchRLModule(
        observation_space=observation_space(),
        action_space=gym.spaces.Discrete(NUM_ACTIONS),
        model_config={"conv_channels": 8, "conv_layers": 1, "value_hiddens": 8},
    )
    ((agent, observation),) = observations.items()
    batch = {Columns.OBS: {key: torch.as_tensor(np.array(value[None])) for key, value in observation.items()}}
    with torch.no_grad():
        logits = module.forward_inference(batch)[Columns.ACTION_DIST_INPUTS]
    action = int(module.get_inference_action_dist_cls().from_logits(logits).to_deterministic().sample()[0])
    env.step({agent: action})
    # The tournament as Ray tasks, on a local Ray.
    run("tessly-rl", "--matches", "2", "--ray")
    # Expert iteration with its self-play workers as Ray actors: the extra brings all the trainer imports.
    with tempfile.TemporaryDirectory() as folder:
        run(
            "tessly-rl", "train", "--method", "search", "--ray", "--workers", "2", "--minutes", "0.05",
            "--games", "2", "--threads", "2", "--search-simulations", "2", "--eval-minutes", "1", "--eval-matches",
            "4", "--final-eval-matches", "4", "--conv-channels", "8", "--conv-layers", "1", "--value-hiddens", "8",
            "--batch-size", "16", "--rating-matches", "0", "--no-progress", "--out", folder,
        )  # fmt: skip
        assert os.path.exists(os.path.join(folder, "curve.png"))


def openspiel():
    import pyspiel

    import tessly_rl.openspiel  # noqa: F401 - registers the game

    state = pyspiel.load_game("tessly_rl").new_initial_state()
    rng = np.random.default_rng(0)
    while not state.is_terminal():
        state.apply_action(int(rng.choice(state.legal_actions())))
    assert sum(state.returns()) > 0


if __name__ == "__main__":
    (extra,) = sys.argv[1:]
    globals()[extra]()
    print(f"extra {extra}: ok")
