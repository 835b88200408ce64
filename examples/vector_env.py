"""Many games in one native call: VectorEnv with random legal learner actions.

Run: python examples/vector_env.py [--num-envs N] [--threads T] [--steps S]
"""

import argparse
import time

import numpy as np

from tessly_rl import VectorEnv


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The docstring as written, and every option's default."""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=HelpFormatter)
    parser.add_argument("--num-envs", type=int, default=256, help="games stepped together")
    parser.add_argument("--threads", type=int, default=1, help="worker threads of the batch")
    parser.add_argument("--steps", type=int, default=50, help="batched steps to take")
    args = parser.parse_args()

    env = VectorEnv(args.num_envs, opponents="greedy", threads=args.threads, observation="compact")
    obs, infos = env.reset(seed=0)
    rng = np.random.default_rng(0)
    episodes, wins, start = 0, 0.0, time.perf_counter()
    for _ in range(args.steps):
        masks = env.action_masks()
        # A random legal action per game (any action for a game whose episode just ended).
        actions = np.array([rng.choice(legal) if (legal := np.flatnonzero(m)).size else 0 for m in masks])
        obs, rewards, terminated, truncated, infos = env.step(actions)
        episodes += int(terminated.sum())
        wins += float(rewards[terminated].sum())
    elapsed = time.perf_counter() - start
    print(f"{args.num_envs * args.steps / elapsed:,.0f} env-steps/s with the learner's choice included")
    print(f"{episodes} episodes ended, mean final rank value {wins / max(episodes, 1):.3f}")


if __name__ == "__main__":
    main()
