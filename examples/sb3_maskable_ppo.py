"""MaskablePPO on many games in one process, through the Stable-Baselines3 adapter.

Install (Python 3.11 here: torch 2.13.0 is the CPU build):
    pip install torch==2.13.0 && pip install ".[sb3]"
Run: python examples/sb3_maskable_ppo.py [--timesteps N] [--num-envs N]
"""

import argparse
import time

import numpy as np
import torch
from sb3_contrib import MaskablePPO
from sb3_contrib.common.maskable.utils import get_action_masks

from tessly_rl.sb3 import SB3VecEnv


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The docstring as written, and every option's default."""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=HelpFormatter)
    parser.add_argument("--timesteps", type=int, default=10_000, help="learner steps to train, all games together")
    parser.add_argument("--num-envs", type=int, default=16, help="games stepped together")
    parser.add_argument(
        "--verbose", type=int, choices=(0, 1), default=1, help="1: Stable-Baselines3's table after every rollout"
    )
    args = parser.parse_args()

    # One torch thread: the 36,400-way head is far faster so on a shared CPU.
    torch.set_num_threads(1)
    env = SB3VecEnv(args.num_envs, opponents="random", observation="compact")
    # A small network and few epochs per rollout: the 36,400-way head dominates the cost.
    model = MaskablePPO(
        "MultiInputPolicy",
        env,
        n_steps=64,
        batch_size=256,
        n_epochs=2,
        seed=0,
        verbose=args.verbose,
        policy_kwargs={"net_arch": [64]},
    )
    print(f"training {args.timesteps:,} steps on {args.num_envs} games; a table follows every rollout", flush=True)
    start = time.perf_counter()
    model.learn(total_timesteps=args.timesteps)
    elapsed = time.perf_counter() - start
    print(f"trained {args.timesteps} steps in {elapsed:.0f} s ({args.timesteps / elapsed:,.0f} steps/s)")

    obs, returns, done_episodes = env.reset(), [], 0
    while done_episodes < 2 * args.num_envs:
        actions, _ = model.predict(obs, action_masks=get_action_masks(env), deterministic=True)
        obs, rewards, dones, infos = env.step(actions)
        returns += [float(r) for r in rewards[dones]]
        done_episodes += int(dones.sum())
    print(f"mean final rank value over {done_episodes} evaluation episodes: {np.mean(returns):.3f}")


if __name__ == "__main__":
    main()
