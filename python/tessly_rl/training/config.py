"""The settings of a training run, `TrainConfig`: one field each, with its default, and the
help and argument type of the option of ``tessly-rl train`` that sets it (`training.cli`
makes the options from the fields). It imports no torch, so that ``--help`` and the refusal
of a bad value work without the "train" extra; the trainer takes its settings from here.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .. import _argtypes
from ..rating.ladder import DEFAULT_LADDER, check_ladder
from .league import league_type

# Marks a setting whose help says nothing of its default.
UNSHOWN = object()
# The evaluations play the same number of matches from every seat.
_SEAT_BALANCED = _argtypes.multiples(4, "the same number of matches from each seat")
_WHOLE = _argtypes.whole_numbers("a whole number, 0 or more", least=0)


def _rated(text: str) -> int:
    """Rated matches: blocks of 4, each with the rated agent in every seat once, or none."""
    value = _WHOLE(text)
    if value % 4:
        raise argparse.ArgumentTypeError(f"{text!r} is not a multiple of 4 (each rated agent plays every seat)")
    return value


def _ladder(text: str) -> tuple[str, ...]:
    """The ladder of ``--ladder``, refused while the arguments are parsed (an unknown name,
    one given twice, fewer than 2), before any training."""
    try:
        return check_ladder(_argtypes.names(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None


# Said of the network's sizes: a resumed (or warm-started) run's network is the one in its file.
_NETWORK = "; --resume and --init keep the file's"
# The ways of training (`TrainConfig.method`) and the search's root rules.
METHODS = ("imitate", "search")
SEARCH_ROOTS = ("gumbel", "puct")


def _depth(text: str) -> int | None:
    """A depth of the search's evaluator: a whole number of 0 or more, or "all" (None)."""
    return (
        None
        if text.strip().lower() == "all"
        else _argtypes.whole_numbers("a whole number of 0 or more or all", least=0)(text)
    )


def _choice(options: tuple[str, ...]) -> Callable[[str], str]:
    """The type of one of `options`, refused with the list otherwise."""

    def choice(text: str) -> str:
        if text not in options:
            raise _argtypes.refusal(text, "one of " + ", ".join(options))
        return text

    return choice


def _setting(
    default: Any,
    help: str,
    kind: Callable[[str], Any] | None = None,
    *,
    metavar: str | None = None,
    shown: Any = None,
    flag: str | None = None,
    bare: Any = None,
) -> Any:
    """A field of `TrainConfig`: its default, and the option ``--field-name`` of ``tessly-rl
    train`` that sets it, which reads its argument with `kind` (text when None). The help
    ends with "(default: ...)": `shown` if given, else the default itself, or nothing for
    `UNSHOWN`. A boolean field is set by the argument-less option `flag` instead, which
    stores the opposite of the default. An option with `bare` may also come without its
    argument, and then sets `bare`."""
    metadata = {"help": help, "type": kind, "metavar": metavar, "shown": shown, "flag": flag, "bare": bare}
    return field(default=default, metadata=metadata)


@dataclass
class TrainConfig:
    """Every setting of a training run, with the default of ``tessly_rl.training.trainer.train`` and
    ``tessly-rl train`` alike, and the help and argument type of its option there."""

    method: str = _setting(
        "imitate",
        "imitate: the learner imitates a native teacher in the positions its own play reaches (DAgger); "
        "search: expert iteration, self-play in which every move is the guided search's with the current "
        "network, which learns the search's improved policy and every seat's final rank value (a four-output "
        "value head)",
        _choice(METHODS),
    )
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
        shown=UNSHOWN,
    )
    init: str | None = _setting(
        None,
        "warm start from this checkpoint.pt or policy.npz (its sizes; a value head with another number of "
        "outputs than the method's starts fresh)",
        _argtypes.existing_files("network"),
        metavar="PATH",
        shown=UNSHOWN,
    )
    search_simulations: int = _setting(
        800, "simulations of the guided search per move (--method search)", _argtypes.positive
    )
    search_root: str = _setting(
        "puct",
        "root rule of the search (--method search): gumbel (its improved policy is the target, its noise "
        "explores) or puct (the visit shares are the target)",
        _choice(SEARCH_ROOTS),
    )
    search_playout_mix: float = _setting(
        1.0,
        "share of each leaf's values the search takes from a random playout instead of the network's value "
        "head (--method search): 1 judges by playouts alone, as a young value head needs; 0 trusts the head",
        _argtypes.fraction,
    )
    search_evaluator_depth: int | None = _setting(
        0,
        "the network judges only the search's leaves at most this many moves below the root, the native "
        "lookahead priors and playouts the deeper ones (--method search): 0 guides the root alone, so that a "
        "move costs one network evaluation and the simulations run at the native MCTS's speed; all: the "
        "network judges every leaf",
        _depth,
        metavar="DEPTH",
    )
    search_max_children: int = _setting(
        16,
        "children a node of the search keeps below the root, its best by prior (--method search); 0 keeps "
        "every legal placement",
        _argtypes.seed,
    )
    search_sample_moves: int = _setting(
        4,
        "with --search-root puct, each seat's first moves of a game drawn from the visit shares instead of "
        "the most visited action",
        _argtypes.seed,
    )
    workers: int = _setting(
        1,
        "self-play workers of --method search, each with its share of --games and --threads; threads of this "
        "process (which the GIL limits beyond about 2 workers of 2 threads) or, with --ray, Ray actors",
        _argtypes.positive,
    )
    round_moves: int = _setting(
        4,
        "moves every self-play worker plays between two broadcasts of the network's weights (--method search)",
        _argtypes.positive,
    )
    ray: str | None = _setting(
        None,
        "run the self-play workers as Ray actors (--method search): on a new local Ray of --threads CPUs, or "
        "on the cluster at ADDRESS (HOST:PORT, ray://HOST:PORT or auto); each worker takes its share of the "
        "CPUs; needs the rllib extra",
        metavar="ADDRESS",
        shown=UNSHOWN,
        bare="local",
    )
    # "auto" is the strongest native policy of the build (`strongest_policy`).
    teacher: str = _setting(
        "auto",
        "agent that labels the moves: random, greedy, lookahead, mcts (a native policy), or guided (the "
        "network-guided search, e.g. guided:16)",
        shown="the strongest built in, mcts",
    )
    teacher_simulations: int = _setting(100, "simulations per label of an mcts teacher", _argtypes.positive)
    opponents: tuple[str, ...] = _setting(
        ("greedy", "lookahead"),
        "opponents of the learner (agent names, as --agents takes them, such as policy:PATH for a saved "
        "checkpoint, or self: the run's own network as at its latest checkpoint), comma-separated; the games "
        "are split evenly among them",
        _argtypes.names,
    )
    league: tuple[str, ...] = _setting(
        (),
        "opponents that a share of the self-play games of --method search seat instead of the network's search, "
        "comma-separated: past (one of the run's checkpoints, checkpoints/NNNN.npz, drawn per game), a network "
        "(learned, policy:PATH) or a native agent (random, greedy, lookahead, mcts, mcts:N); each such game draws "
        "one of them and the 1 to 3 seats it plays, and only the search's seats are learned from",
        league_type,
        metavar="NAMES",
        shown="none, pure self-play",
    )
    league_share: float = _setting(
        0.5, "share of the self-play games that seat an opponent of --league", _argtypes.fraction
    )
    eval_minutes: float = _setting(5.0, "minutes between evaluations", _argtypes.positive_minutes)
    eval_matches: int = _setting(200, "matches per evaluation, a multiple of 4", _SEAT_BALANCED)
    final_eval_matches: int = _setting(400, "matches of the last evaluation", _SEAT_BALANCED)
    ladder: tuple[str, ...] = _setting(
        DEFAULT_LADDER,
        "fixed ladder of agents that every evaluation rates the learner and its latest checkpoints against "
        "(agent names, comma-separated, 2 or more); their ratings are the anchors, measured once, so that every "
        "evaluation is on one scale",
        _ladder,
        metavar="NAMES",
    )
    ladder_matches: int = _setting(
        200,
        "matches of the ladder's agents among themselves that measure the anchors, once per run",
        _argtypes.positive,
    )
    rating_matches: int = _setting(
        192,
        "rated matches per evaluation, against the ladder, shared by the learner and its checkpoints; a multiple "
        "of 4, 0 for no ratings",
        _rated,
    )
    rating_checkpoints: int = _setting(
        2, "latest earlier checkpoints rated again beside the learner at each evaluation", _argtypes.seed
    )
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
    bf16: bool | None = _setting(
        None,
        "run each update's forward pass and loss in bfloat16 (torch's CPU autocast; the weights and "
        "their gradients stay float32): on, off, or auto, on where the CPU computes bfloat16 natively "
        "(an hour of imitation learned as well in bfloat16 and trained on 1.8 times the positions); "
        "--bf16 alone is on",
        _argtypes.switch,
        metavar="on|off|auto",
        shown="auto",
        bare=True,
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
