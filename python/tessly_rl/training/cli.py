"""``tessly-rl train``: trains a policy network (needs the "train" extra, with torch).

`TrainConfig`, the settings of a training run, lives here rather than in the trainer: its
fields make the command's options, and this module imports no torch, so that ``--help``
and the refusal of a bad value work without the extra.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .. import _argtypes

# Marks a setting whose help says nothing of its default.
_UNSHOWN = object()
# The evaluations play the same number of matches from every seat.
_SEAT_BALANCED = _argtypes.multiples(4, "the same number of matches from each seat")
# Said of the network's sizes: a resumed run's network is the one in its checkpoint.
_NETWORK = "; --resume keeps the checkpoint's"


def _setting(
    default: Any,
    help: str,
    kind: Callable[[str], Any] | None = None,
    *,
    metavar: str | None = None,
    shown: Any = None,
    flag: str | None = None,
) -> Any:
    """A field of `TrainConfig`: its default, and the option ``--field-name`` of ``tessly-rl
    train`` that sets it, which reads its argument with `kind` (text when None). The help
    ends with "(default: ...)": `shown` if given, else the default itself, or nothing for
    `_UNSHOWN`. A boolean field is set by the argument-less option `flag` instead, which
    stores the opposite of the default."""
    metadata = {"help": help, "type": kind, "metavar": metavar, "shown": shown, "flag": flag}
    return field(default=default, metadata=metadata)


@dataclass
class TrainConfig:
    """Every setting of a training run, with the default of ``tessly_rl.training.trainer.train`` and
    ``tessly-rl train`` alike, and the help and argument type of its option there."""

    # The budget of training; the final evaluation comes after it.
    minutes: float = _setting(60.0, "training time, wall clock", _argtypes.minutes)
    games: int = _setting(256, "games stepped together", _argtypes.positive)
    threads: int = _setting(8, "torch threads and the batches' threads", _argtypes.positive)
    out: str = _setting("runs/train", "output directory")
    seed: int = _setting(0, "seed of the run", _argtypes.seed)
    resume: str | None = _setting(
        None,
        "continue from this checkpoint.pt",
        _argtypes.existing_files("checkpoint"),
        metavar="CHECKPOINT",
        shown=_UNSHOWN,
    )
    # "auto" is the strongest native policy of the build (`strongest_policy`).
    teacher: str = _setting(
        "auto",
        "native policy that labels the moves: greedy, lookahead, mcts",
        shown="the strongest built in, mcts",
    )
    teacher_simulations: int = _setting(100, "simulations per label of an mcts teacher", _argtypes.positive)
    opponents: tuple[str, ...] = _setting(
        ("greedy", "lookahead"),
        "opponents of the learner (agent names, as --agents takes them), comma-separated; the games are split "
        "evenly among them",
        _argtypes.names,
    )
    eval_minutes: float = _setting(5.0, "minutes between evaluations", _argtypes.positive_minutes)
    eval_matches: int = _setting(200, "matches per evaluation, a multiple of 4", _SEAT_BALANCED)
    final_eval_matches: int = _setting(400, "matches of the last evaluation", _SEAT_BALANCED)
    conv_channels: int = _setting(64, "channels of the network's convolutions" + _NETWORK, _argtypes.positive)
    conv_layers: int = _setting(
        6, "3 x 3 convolutions of the network, the first and the residual ones" + _NETWORK, _argtypes.positive
    )
    value_hiddens: int = _setting(128, "hidden units of the network's value head" + _NETWORK, _argtypes.positive)
    learning_rate: float = _setting(
        1e-3,
        "Adam's learning rate, decayed along a cosine to 5% of it at the end of the run",
        _argtypes.positive_number,
    )
    batch_size: int = _setting(512, "positions per update", _argtypes.positive)
    buffer_size: int = _setting(100_000, "positions kept for replay", _argtypes.positive)
    reuse: float = _setting(2.0, "times each position is trained on, on average", _argtypes.non_negative)
    value_weight: float = _setting(0.5, "weight of the value loss beside the policy loss", _argtypes.non_negative)
    beta_minutes: float = _setting(
        20.0,
        "minutes over which beta, the probability that the teacher's move is played instead of the "
        "learner's, falls linearly from 1 to --beta-floor",
        _argtypes.minutes,
    )
    beta_floor: float = _setting(0.0, "beta after --beta-minutes", _argtypes.fraction)
    progress: bool = _setting(True, "no progress bar", flag="--no-progress")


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
        description="Trains a policy network against native opponents: imitation of a native teacher in the "
        "positions the learner's own play reaches, with seat-balanced evaluations against three greedy agents. "
        "Writes checkpoint.pt, policy.npz (play it with --agents policy:DIR/policy.npz), log.jsonl and "
        "curve.png to --out. Needs the train extra (torch).",
    )
    for setting in dataclasses.fields(TrainConfig):
        meta = setting.metadata
        if meta["flag"] is not None:
            action = "store_false" if setting.default else "store_true"
            parser.add_argument(meta["flag"], dest=setting.name, action=action, help=meta["help"].replace("%", "%%"))
            continue
        text = meta["help"]
        if meta["shown"] is not _UNSHOWN:
            text += f" (default: {_shown(setting.default) if meta['shown'] is None else meta['shown']})"
        parser.add_argument(
            "--" + setting.name.replace("_", "-"),
            dest=setting.name,
            type=meta["type"],
            default=setting.default,
            metavar=meta["metavar"],
            help=text.replace("%", "%%"),  # argparse formats help with %
        )
    return parser


def config_of(args: argparse.Namespace) -> TrainConfig:
    """The `TrainConfig` of arguments parsed by `build_parser`."""
    return TrainConfig(**{setting.name: getattr(args, setting.name) for setting in dataclasses.fields(TrainConfig)})


def main(argv: Sequence[str]) -> int:
    """Runs ``tessly-rl train`` with `argv` (the arguments after "train")."""
    args = build_parser().parse_args(argv)
    # Torch's worker threads sleep when idle instead of spinning: on a machine shared with
    # other work, spinning threads of a busy core slow every parallel operation down.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    try:
        from .trainer import Trainer
    except ImportError as error:
        print(f"tessly-rl train: needs the train extra (torch): {error}", file=sys.stderr)
        return 1
    try:
        os.makedirs(args.out, exist_ok=True)
        config = config_of(args)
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
