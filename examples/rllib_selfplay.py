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

    pip install '.[rllib]'
    python examples/rllib_selfplay.py --iterations 5 --env-runners 2
    python examples/rllib_selfplay.py --iterations 20 --opponents greedy
    python examples/rllib_selfplay.py --address HOST:6379 --env-runners 16 --checkpoint-dir ckpt
"""

from __future__ import annotations

import argparse
import math
import os
import time
from pathlib import Path


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Every option's default, but for the options whose help says what their absence means."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        if action.default in (None, ""):
            return action.help
        return super()._get_help_string(action)


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=HelpFormatter)
    parser.add_argument("--address", help="the Ray cluster to join (default: start a local Ray)")
    parser.add_argument("--env-runners", type=int, default=2, help="remote env runners")
    parser.add_argument("--envs-per-runner", type=int, default=1, help="envs in each env runner")
    parser.add_argument("--iterations", type=int, default=10, help="training iterations")
    parser.add_argument("--train-batch-size", type=int, default=2048, help="env steps per iteration")
    parser.add_argument("--minibatch-size", type=int, default=256, help="samples per gradient step")
    parser.add_argument("--epochs", type=int, default=2, help="passes over each batch")
    parser.add_argument("--reward-mode", default="rank", help="rank, win_share or score")
    parser.add_argument(
        "--opponents",
        default="",
        metavar="AGENT | SEAT=AGENT,...",
        help="greedy or random: the learner at a random seat against three of them; or pin seats, "
        "e.g. 1=greedy,3=random (default: all seats self-play)",
    )
    parser.add_argument("--eval-interval", type=int, default=2, help="iterations between evaluations")
    parser.add_argument("--eval-episodes", type=int, default=200, help="matches per evaluation, a multiple of 4")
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


def dig(result: dict, *keys: str) -> float | None:
    """The number under `keys` in a nested result, or None where RLlib has not logged it
    (yet): the evaluation keys exist only in iterations that evaluated."""
    for key in keys:
        if not isinstance(result, dict) or key not in result:
            return None
        result = result[key]
    value = float(result)
    return None if math.isnan(value) else value


def cell(value: float | None, width: int, digits: int) -> str:
    """A column of the progress line: the number as a plain float, or "–" if there is none."""
    return f"{'–' if value is None else f'{value:.{digits}f}':>{width}}"


def main() -> None:
    args = parse_args()
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    import ray

    from tessly_rl._files import replaced_directory
    from tessly_rl.matches.ray_tournament import RayTournamentError, check_reachable, probe_ray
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
            probe_ray(args.address)  # Ray alone would retry for ever where another server answers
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
    vs_greedy: tuple[float | None, float | None] = (None, None)  # "–" until the first evaluation
    try:
        for iteration in range(1, args.iterations + 1):
            tick = time.perf_counter()
            result = algo.train()
            elapsed = time.perf_counter() - tick
            runners = result["env_runners"]
            steps = int(runners.get("num_env_steps_sampled", 0))
            # Env steps per second of sampling, all env runners together.
            sampling = dig(result, "timers", "env_runner_sampling_timer")
            sampled = steps / sampling if sampling else None
            if "evaluation" in result:
                policy = ("evaluation", "env_runners", "tessly", "policy", "shared")
                vs_greedy = (dig(result, *policy, "rank"), dig(result, *policy, "score"))
            print(
                f"{iteration:>4} {steps:>9} {cell(sampled, 9, 0)} {int(runners.get('num_episodes', 0)):>7} "
                f"{cell(dig(runners, 'tessly', 'policy', 'shared', 'score'), 6, 1)} "
                f"{cell(dig(runners, 'tessly', 'policy', 'shared', 'rank'), 6, 3)} "
                f"{cell(vs_greedy[0], 12, 3)} {cell(vs_greedy[1], 6, 1)} {elapsed:>7.1f}",
                flush=True,
            )
            if args.checkpoint_dir is not None:
                # A save that fails part-way leaves the previous iteration's checkpoint.
                with replaced_directory(args.checkpoint_dir) as fresh:
                    algo.save_to_path(fresh)
    finally:
        algo.stop()
    print(f"{args.iterations} iterations in {time.perf_counter() - started:.0f} s")
    if args.checkpoint_dir is not None:
        print(f"Checkpoint in {args.checkpoint_dir} (Algorithm.from_checkpoint restores it)")


if __name__ == "__main__":
    main()
