"""``tessly-rl train``: trains a policy network (needs the "train" extra, with torch).

Its options are the fields of `TrainConfig` (`training.config`), made here; like the
config, this module imports no torch, so that ``--help`` and the refusal of a bad value
work without the extra.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shlex
import sys
import time
from collections.abc import Sequence
from typing import Any

from ..rating.arena import ArenaStalled
from .config import UNSHOWN, TrainConfig


def _shown(value: Any) -> str:
    """A default as the help shows it: 60 for 60.0, names comma-separated."""
    if isinstance(value, tuple):
        return ",".join(map(str, value))
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def build_parser() -> argparse.ArgumentParser:
    """The parser of ``tessly-rl train``: one option for each field of `TrainConfig`, whose
    parsed arguments are its fields (`config_of`)."""
    parser = argparse.ArgumentParser(
        prog="tessly-rl train",
        description="Trains a policy network: imitation of a native teacher in the positions the learner's own "
        "play reaches (--method imitate), or expert iteration, self-play by the guided search with the network "
        "(--method search); with seat-balanced evaluations against three greedy agents, and ratings of the "
        "learner and its latest checkpoints against a fixed ladder of agents. "
        "Writes checkpoint.pt, policy.npz (play it with --agents policy:DIR/policy.npz), log.jsonl, curve.png, "
        "ladder.json and checkpoints/NNNN.npz to --out. Needs the train extra (torch).",
    )
    for setting in dataclasses.fields(TrainConfig):
        meta = setting.metadata
        if meta["flag"] is not None:
            action = "store_false" if setting.default else "store_true"
            parser.add_argument(meta["flag"], dest=setting.name, action=action, help=meta["help"].replace("%", "%%"))
            continue
        text = meta["help"]
        if meta["shown"] is not UNSHOWN:
            text += f" (default: {_shown(setting.default) if meta['shown'] is None else meta['shown']})"
        bare = {} if meta["bare"] is None else {"nargs": "?", "const": meta["bare"]}
        parser.add_argument(
            "--" + setting.name.replace("_", "-"),
            dest=setting.name,
            type=meta["type"],
            default=setting.default,
            metavar=meta["metavar"],
            help=text.replace("%", "%%"),  # argparse formats help with %
            **bare,
        )
    return parser


def config_of(args: argparse.Namespace) -> TrainConfig:
    """The `TrainConfig` of arguments parsed by `build_parser`."""
    return TrainConfig(**{setting.name: getattr(args, setting.name) for setting in dataclasses.fields(TrainConfig)})


# The exit status of a run ended by Ctrl-C, as a shell reports a program ended by SIGINT.
EXIT_INTERRUPTED = 128 + 2


def resume_command(argv: Sequence[str], checkpoint: str) -> str:
    """The command that continues the run of `argv` from `checkpoint`: the same options,
    with ``--resume`` (given or not) naming the checkpoint."""
    kept: list[str] = []
    skip = False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "--resume":
            skip = True
        elif not arg.startswith("--resume="):
            kept.append(arg)
    return shlex.join(["tessly-rl", "train", *kept, "--resume", checkpoint])


def survivor(last: tuple[str, float, int, float] | None, argv: Sequence[str]) -> str:
    """What an interrupted run leaves: its last checkpoint and how to go on from it."""
    if last is None:
        return "no checkpoint was written yet"
    path, elapsed, samples, written = last
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(written))
    return (
        f"the last checkpoint is {path} ({elapsed / 60:.1f} training minutes, {samples:,} positions, "
        f"written {when}); continue with: {resume_command(argv, path)}"
    )


def main(argv: Sequence[str]) -> int:
    """Runs ``tessly-rl train`` with `argv` (the arguments after "train")."""
    args = build_parser().parse_args(argv)
    # Torch's worker threads sleep when idle instead of spinning: on a machine shared with
    # other work, spinning threads of a busy core slow every parallel operation down.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    try:
        from .ray_workers import WorkerError
        from .trainer import Trainer
    except ImportError as error:
        missing = error.name or "a module"
        print(
            f"tessly-rl train: cannot import {missing} ({error}); the train extra installs what the trainer "
            "needs: pip install torch==2.13.0 'tessly-rl[train]'",
            file=sys.stderr,
        )
        return 1
    try:
        os.makedirs(args.out, exist_ok=True)
        config = config_of(args)
        trainer = Trainer(config)
    except (ValueError, OSError, WorkerError) as error:
        print(f"tessly-rl train: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ntessly-rl train: interrupted before training began; nothing was written", file=sys.stderr)
        return EXIT_INTERRUPTED

    for note in trainer.notes:
        print(f"tessly-rl train: {note}", flush=True)

    def report(elapsed: float, entry: dict[str, Any]) -> None:
        if entry.get("event") == "worker_restarted":
            line = (
                f"{elapsed / 60:6.1f} min  self-play worker {entry['worker']} died at {entry['time']} "
                f"({entry['error']}); started afresh, losing its {entry['unfinished_games']} unfinished games "
                f"({entry['unfinished_positions']:,} positions at its last report, and its moves of this round)"
            )
        else:
            line = (
                f"{elapsed / 60:6.1f} min  {entry['samples']:>9,} positions  mean rank vs greedy "
                f"{entry['mean_rank']:.3f} +- {entry['stderr']:.3f} ({entry['matches']} matches)"
            )
            rating = entry.get("rating")
            if rating:
                line += f"  rating {rating['elo']:.0f} ({rating['low']:.0f} .. {rating['high']:.0f})"
        if trainer.config.progress:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

            tqdm.write(line)
        else:
            print(line, flush=True)

    try:
        result = trainer.run(on_progress=report)
    except (OSError, WorkerError) as error:  # a save that failed (SaveError names the file), or Ray's
        print(f"tessly-rl train: error: {error}", file=sys.stderr)
        return 1
    except ArenaStalled as error:  # a rated evaluation whose matches stopped finishing
        print(
            f"tessly-rl train: error: rated evaluation: {error}; {survivor(trainer.last_checkpoint, argv)}",
            file=sys.stderr,
        )
        return 1
    except KeyboardInterrupt:
        print(f"\ntessly-rl train: interrupted; {survivor(trainer.last_checkpoint, argv)}", file=sys.stderr)
        return EXIT_INTERRUPTED
    rating = result.get("rating")
    rated = ""
    if rating:
        rated = f"; rating {rating['elo']:.0f} ({rating['low']:.0f} .. {rating['high']:.0f}) on the ladder"
    print(
        f"Final: mean rank vs three greedy {result['mean_rank']:.3f} +- {result['stderr']:.3f} over "
        f"{result['matches']} matches{rated}; wrote "
        f"{', '.join(('checkpoint.pt', 'policy.npz', 'log.jsonl', 'curve.png'))} to {args.out}"
    )
    return 0
