"""Self-play PPO on the four-player game with RLlib, on a local Ray or a cluster.

All four seats share one policy, or some seats go to baseline agents with --opponents:
SEAT=AGENT pins seats, a bare name (--opponents greedy) puts the learner at a random
seat against three of them; the baselines play inside the env, so every sampled step
trains the learner. Every few iterations the policy plays three greedy agents, taking
the four seats in turn.
Each iteration prints one line: environment steps, sampling throughput, the shared
policy's mean score and rank (1 = first, 0 = last) in training, and its latest mean rank
and score against greedy. In pure self-play the shared policy's mean rank is 0.5 by
construction (it holds every seat): there its score and the ranks against greedy show
progress.

    pip install torch==2.13.0 && pip install '.[rllib]'
    python examples/rllib_selfplay.py --iterations 5 --env-runners 2
    python examples/rllib_selfplay.py --iterations 20 --opponents greedy
    python examples/rllib_selfplay.py --address HOST:6379 --env-runners 16 --checkpoint-dir ckpt
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", help="the Ray cluster to join (default: start a local Ray)")
    parser.add_argument("--env-runners", type=int, default=2, help="remote env runners (default: 2)")
    parser.add_argument("--envs-per-runner", type=int, default=1, help="envs in each env runner (default: 1)")
    parser.add_argument("--iterations", type=int, default=10, help="training iterations (default: 10)")
    parser.add_argument("--train-batch-size", type=int, default=2048, help="env steps per iteration (default: 2048)")
    parser.add_argument("--minibatch-size", type=int, default=256, help="(default: 256)")
    parser.add_argument("--epochs", type=int, default=2, help="passes over each batch (default: 2)")
    parser.add_argument("--reward-mode", default="rank", help="rank, win_share or score (default: rank)")
    parser.add_argument(
        "--opponents",
        default="",
        metavar="AGENT | SEAT=AGENT,...",
        help="greedy or random: the learner at a random seat against three of them; or pin seats, "
        "e.g. 1=greedy,3=random (default: all seats self-play)",
    )
    parser.add_argument("--eval-interval", type=int, default=2, help="iterations between evaluations (default: 2)")
    parser.add_argument(
        "--eval-episodes", type=int, default=200, help="matches per evaluation, a multiple of 4 (default: 200)"
    )
    parser.add_argument("--checkpoint-dir", type=Path, help="save a checkpoint here after every iteration")
    parser.add_argument("--num-cpus", type=int, help="CPUs of the local Ray (default: all)")
    return parser.parse_args()


def parse_opponents(text: str) -> dict[int, str] | str:
    if text.strip() and "=" not in text:
        return text.strip()
    opponents = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        seat, sep, agent = item.partition("=")
        if not sep or not seat.strip().isdigit():
            raise SystemExit(f"--opponents: {item!r} is not SEAT=AGENT (for example 1=greedy)")
        opponents[int(seat)] = agent.strip()
    return opponents


def dig(result: dict, *keys: str) -> float:
    for key in keys:
        if not isinstance(result, dict) or key not in result:
            return float("nan")
        result = result[key]
    return float(result)


def main() -> None:
    args = parse_args()
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    import ray

    from tessly_rl.ray_tournament import RayTournamentError, check_reachable
    from tessly_rl.rllib import ppo_config

    try:
        config = ppo_config(
            reward_mode=args.reward_mode,
            opponents=parse_opponents(args.opponents),
            env_runners=args.env_runners,
            envs_per_env_runner=args.envs_per_runner,
            train_batch_size=args.train_batch_size,
            minibatch_size=args.minibatch_size,
            num_epochs=args.epochs,
            evaluation_interval=args.eval_interval or None,
            evaluation_episodes=args.eval_episodes,
        )
        if args.address:
            check_reachable(args.address)
    except (ValueError, RayTournamentError) as error:
        raise SystemExit(f"rllib_selfplay: {error}") from None
    ray.init(address=args.address, num_cpus=args.num_cpus, include_dashboard=False)

    algo = config.build_algo()
    header = (
        f"{'iter':>4} {'env steps':>9} {'sampled/s':>9} {'matches':>7} {'score':>6} {'rank':>6} "
        f"{'greedy: rank':>12} {'score':>6} {'time s':>7}"
    )
    print(header)
    print("-" * len(header))
    started = time.perf_counter()
    vs_greedy = (float("nan"), float("nan"))
    try:
        for iteration in range(1, args.iterations + 1):
            tick = time.perf_counter()
            result = algo.train()
            elapsed = time.perf_counter() - tick
            runners = result["env_runners"]
            steps = int(runners.get("num_env_steps_sampled", 0))
            # Env steps per second of sampling, all env runners together.
            sampled = steps / max(dig(result, "timers", "env_runner_sampling_timer"), 1e-9)
            if "evaluation" in result:
                policy = ("evaluation", "env_runners", "tessly", "policy", "shared")
                vs_greedy = (dig(result, *policy, "rank"), dig(result, *policy, "score"))
            print(
                f"{iteration:>4} {steps:>9} {sampled:>9.0f} {int(runners.get('num_episodes', 0)):>7} "
                f"{dig(runners, 'tessly', 'policy', 'shared', 'score'):>6.1f} "
                f"{dig(runners, 'tessly', 'policy', 'shared', 'rank'):>6.3f} "
                f"{vs_greedy[0]:>12.3f} {vs_greedy[1]:>6.1f} {elapsed:>7.1f}",
                flush=True,
            )
            if args.checkpoint_dir is not None:
                algo.save_to_path(str(args.checkpoint_dir.resolve()))
    finally:
        algo.stop()
    print(f"{args.iterations} iterations in {time.perf_counter() - started:.0f} s")
    if args.checkpoint_dir is not None:
        print(f"Checkpoint in {args.checkpoint_dir} (Algorithm.from_checkpoint restores it)")


if __name__ == "__main__":
    main()
