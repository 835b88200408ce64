"""MaskablePPO with `TesslyPolicy` on many games in one process, through the
Stable-Baselines3 adapter, against three random opponents.

Install (Python 3.11 here, where the extra's torch 2.13.0 is the CPU build):
    pip install ".[sb3]"
Run: python examples/sb3_maskable_ppo.py [--timesteps N] [--num-envs N] [--threads N] [--verbose 0]

With the defaults (20,480 learner steps, 16 games, 4 torch threads) it takes under a
minute on 2 cores of a shared VM (37 s of training at 557 learner steps/s, 39 s in all,
with --verbose 0, ending at a mean rank value of 0.99 against the random opponents); with
--verbose 1, the default, SB3 prints its progress table after every rollout.
"""

import argparse
import time

import numpy as np
import torch
from sb3_contrib import MaskablePPO
from sb3_contrib.common.maskable.utils import get_action_masks

from tessly_rl.sb3 import SB3VecEnv, TesslyPolicy


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The docstring as written, and every option's default."""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=HelpFormatter)
    parser.add_argument("--timesteps", type=int, default=20_480, help="learner steps to train, all games together")
    parser.add_argument("--num-envs", type=int, default=16, help="games stepped together")
    parser.add_argument("--threads", type=int, default=4, help="torch threads")
    parser.add_argument(
        "--verbose", type=int, choices=(0, 1), default=1, help="1: Stable-Baselines3's table after every rollout"
    )
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    env = SB3VecEnv(args.num_envs, opponents="random", observation="compact")
    model = MaskablePPO(TesslyPolicy, env, n_steps=64, batch_size=256, n_epochs=2, seed=0, verbose=args.verbose)
    tables = "; a table follows every rollout" if args.verbose else ""
    print(f"training {args.timesteps:,} steps on {args.num_envs} games{tables}", flush=True)
    start = time.perf_counter()
    model.learn(total_timesteps=args.timesteps)
    elapsed = time.perf_counter() - start
    print(f"trained {model.num_timesteps} steps in {elapsed:.0f} s ({model.num_timesteps / elapsed:,.0f} steps/s)")

    obs, returns, done_episodes = env.reset(), [], 0
    while done_episodes < 2 * args.num_envs:
        actions, _ = model.predict(obs, action_masks=get_action_masks(env), deterministic=True)
        obs, rewards, dones, infos = env.step(actions)
        returns += [float(r) for r in rewards[dones]]
        done_episodes += int(dones.sum())
    print(f"mean final rank value over {done_episodes} evaluation episodes: {np.mean(returns):.3f}")


if __name__ == "__main__":
    main()
