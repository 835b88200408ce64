"""``tessly-rl train``: trains a policy network (needs the "train" extra, with torch)."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Any


def _number(text: str, cast: Any, least: float, what: str) -> Any:
    try:
        value = cast(text)
    except ValueError:
        value = None
    if value is None or value != value or value < least:
        raise argparse.ArgumentTypeError(f"{text!r} is not {what}")
    return value


def _positive(text: str) -> int:
    return int(_number(text, int, 1, "a positive whole number"))


def _minutes(text: str) -> float:
    return float(_number(text, float, 0.0, "a number of minutes, 0 or more"))


def _eval_matches(text: str) -> int:
    value = _positive(text)
    if value % 4:
        raise argparse.ArgumentTypeError(f"{text!r} is not a multiple of 4 (the same number of matches from each seat)")
    return value


def _seed(text: str) -> int:
    return int(_number(text, int, 0, "a whole number of 0 or more"))


def _checkpoint(text: str) -> str:
    if not os.path.isfile(text):
        raise argparse.ArgumentTypeError(f"{text!r}: there is no such checkpoint file")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessly-rl train",
        description="Trains a policy network against native opponents: imitation of a native teacher in the "
        "positions the learner's own play reaches, with seat-balanced evaluations against three greedy agents. "
        "Writes checkpoint.pt, policy.npz (play it with --agents policy:DIR/policy.npz), log.jsonl and "
        "curve.png to --out. Needs the train extra (torch).",
    )
    parser.add_argument("--minutes", type=_minutes, default=60.0, help="training time, wall clock (default: 60)")
    parser.add_argument("--games", type=_positive, default=256, help="games stepped together (default: 256)")
    parser.add_argument(
        "--threads", type=_positive, default=8, help="torch threads and the batches' threads (default: 8)"
    )
    parser.add_argument("--out", default="runs/train", help="output directory (default: runs/train)")
    parser.add_argument("--seed", type=_seed, default=0, help="seed of the run (default: 0)")
    parser.add_argument("--resume", type=_checkpoint, metavar="CHECKPOINT", help="continue from this checkpoint.pt")
    parser.add_argument(
        "--teacher",
        default="auto",
        help="native policy that labels the moves: greedy, lookahead, mcts (default: the strongest built in, mcts)",
    )
    parser.add_argument(
        "--teacher-simulations",
        type=_positive,
        default=100,
        help="simulations per label of an mcts teacher (default: 100)",
    )
    parser.add_argument(
        "--opponents",
        default="greedy,lookahead",
        help="native opponents of the learner, comma-separated; the games are split evenly among them "
        "(default: greedy,lookahead)",
    )
    parser.add_argument("--eval-minutes", type=_minutes, default=5.0, help="minutes between evaluations (default: 5)")
    parser.add_argument(
        "--eval-matches", type=_eval_matches, default=200, help="matches per evaluation, a multiple of 4 (default: 200)"
    )
    parser.add_argument(
        "--final-eval-matches", type=_eval_matches, default=400, help="matches of the last evaluation (default: 400)"
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def main(argv: Sequence[str]) -> int:
    """Runs ``tessly-rl train`` with `argv` (the arguments after "train")."""
    args = build_parser().parse_args(argv)
    # Torch's worker threads sleep when idle instead of spinning: on a machine shared with
    # other work, spinning threads of a busy core slow every parallel operation down.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    try:
        from .trainer import TrainConfig, Trainer
    except ImportError as error:
        print(f"tessly-rl train: needs the train extra (torch): {error}", file=sys.stderr)
        return 1
    try:
        os.makedirs(args.out, exist_ok=True)
        config = TrainConfig(
            minutes=args.minutes,
            games=args.games,
            threads=args.threads,
            out=args.out,
            seed=args.seed,
            resume=args.resume,
            teacher=args.teacher,
            teacher_simulations=args.teacher_simulations,
            opponents=tuple(name.strip() for name in args.opponents.split(",")),
            eval_minutes=args.eval_minutes,
            eval_matches=args.eval_matches,
            final_eval_matches=args.final_eval_matches,
            progress=not args.no_progress,
        )
        trainer = Trainer(config)
    except (ValueError, OSError) as error:
        print(f"tessly-rl train: error: {error}", file=sys.stderr)
        return 2

    def report(elapsed: float, entry: dict[str, Any]) -> None:
        line = (
            f"{elapsed / 60:6.1f} min  {entry['samples']:>9,} positions  mean rank vs greedy "
            f"{entry['mean_rank']:.3f} +- {entry['stderr']:.3f} ({entry['matches']} matches)"
        )
        if trainer.config.progress:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

            tqdm.write(line)
        else:
            print(line, flush=True)

    result = trainer.run(on_progress=report)
    print(
        f"Final: mean rank vs three greedy {result['mean_rank']:.3f} +- {result['stderr']:.3f} over "
        f"{result['matches']} matches; wrote {', '.join(('checkpoint.pt', 'policy.npz', 'log.jsonl', 'curve.png'))} "
        f"to {args.out}"
    )
    return 0
