"""``tessly-rl arena``: seat-balanced matches among a pool of agents, and their ratings.

Plays the schedule of `tessly_rl.rating.arena` on worker processes, fits the Plackett–Luce
ratings of `tessly_rl.rating.fit` and prints them ranked; ``--json`` saves the schedule,
every match's result and the ratings, and ``--results`` fits a saved run again without
playing. Ctrl-C prints the table of the matches played so far (and saves them with
``--json``, marked as interrupted).
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from collections.abc import Sequence
from typing import Any, NoReturn

from .. import _argtypes
from .._files import atomic_write
from ..agents.registry import agent_names_text, check_agent_name
from ..rating.arena import (
    DEFAULT_STALL_SECONDS,
    MAX_MATCHES,
    ArenaInterrupted,
    ArenaStalled,
    MatchResult,
    default_workers,
    fit_results,
    play_arena,
    schedule,
    summarise,
)
from ..rating.fit import Ratings

FORMAT = "tessly-rl arena"
VERSION = 1
DEFAULT_BOOTSTRAP = 1000
MAX_BOOTSTRAP = 10_000
EXIT_INTERRUPTED = 128 + 2


class _Parser(argparse.ArgumentParser):
    """Refuses bad arguments with one line on stderr and status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _pool(text: str) -> tuple[str, ...]:
    names = _argtypes.names(text)
    if len(names) < 2:
        raise argparse.ArgumentTypeError(f"{text!r}: an arena needs at least 2 comma-separated agents")
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise argparse.ArgumentTypeError(f"{text!r}: {', '.join(repeated)} is given more than once")
    for name in names:
        try:
            check_agent_name(name)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return names


_matches = _argtypes.whole_numbers(f"a whole number from 1 to {MAX_MATCHES}", least=1, most=MAX_MATCHES)
_bootstrap = _argtypes.whole_numbers(f"a whole number from 0 to {MAX_BOOTSTRAP}", least=0, most=MAX_BOOTSTRAP)
_workers = _argtypes.whole_numbers("a whole number from 1 to 256", least=1, most=256)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="tessly-rl arena",
        description="Plays seat-balanced four-player matches among a pool of agents (every agent in every seat "
        "equally often, opponents mixed, every match its own seed) on worker processes, and rates the agents "
        "with a Plackett-Luce fit over the matches' finishing orders, on the Elo scale with mean 0. "
        "See docs/rating.md.",
    )
    parser.add_argument(
        "--agents",
        type=_pool,
        metavar="NAMES",
        help=f"the pool, 2 or more comma-separated agents, each one of: {agent_names_text()}",
    )
    parser.add_argument("--matches", type=_matches, default=100, metavar="N", help="number of matches (default: 100)")
    parser.add_argument(
        "--seed",
        type=_argtypes.seed,
        metavar="N",
        help="seed of the schedule, the agents and the bootstrap, 0 or more (default: 0, or the saved run's "
        "with --results)",
    )
    parser.add_argument(
        "--workers",
        type=_workers,
        default=None,
        metavar="N",
        help="worker processes playing matches (default: the processors this process may use)",
    )
    parser.add_argument(
        "--bootstrap",
        type=_bootstrap,
        default=DEFAULT_BOOTSTRAP,
        metavar="B",
        help=f"resamples of the matches for the 95%% intervals, 0 for none (default: {DEFAULT_BOOTSTRAP})",
    )
    parser.add_argument("--anchor", metavar="AGENT", help="the agent rated 0 (default: the ratings' mean is 0)")
    parser.add_argument(
        "--json", type=_argtypes.output_path, metavar="PATH", help="save the schedule, results and ratings as JSON"
    )
    parser.add_argument(
        "--results",
        type=_argtypes.existing_files("arena results"),
        metavar="PATH",
        help="fit the ratings of a run saved with --json again, without playing",
    )
    parser.add_argument(
        "--run",
        metavar="DIR",
        help="rate every evaluation's weights of a finished 'tessly-rl train' run in DIR against its ladder, "
        "--matches each (a multiple of 4), on the scale of its anchors; writes DIR/ratings.json and "
        "DIR/ratings.png",
    )
    parser.add_argument(
        "--timeout",
        type=_argtypes.positive_number,
        default=DEFAULT_STALL_SECONDS,
        metavar="SECONDS",
        help=f"give up when no match has finished for this long (default: {DEFAULT_STALL_SECONDS:g})",
    )
    return parser


def _cell(value: float, digits: int) -> str:
    return "-" if math.isnan(value) else f"{value:.{digits}f}"


def table(ratings: Ratings, results: Sequence[MatchResult]) -> str:
    """The ranked table of `ratings`, with what `results` measured of every agent."""
    summary = {s.agent: s for s in summarise(results, ratings.agents)}
    header = ["#", "agent", "rating", "95% interval" if ratings.low is not None else "interval", "matches"]
    header += ["seats", "mean rank", "ms/move"]
    rows = []
    for place, i in enumerate(sorted(range(len(ratings.agents)), key=lambda i: -ratings.rating[i]), start=1):
        agent = ratings.agents[i]
        interval = "-"
        if ratings.low is not None and ratings.high is not None:
            interval = f"{ratings.low[i]:.0f} .. {ratings.high[i]:.0f}"
        s = summary[agent]
        rows.append(
            [
                str(place),
                agent,
                f"{ratings.rating[i]:.0f}",
                interval,
                str(int(ratings.matches[i])),
                str(s.seats),
                _cell(s.mean_rank, 3),
                _cell(1000 * s.seconds_per_move, 2),
            ]
        )
    cells = [header, *rows]
    widths = [max(len(row[c]) for row in cells) for c in range(len(header))]
    # The agent's name to the left, the numbers to the right.
    lines = ["  ".join(c.ljust(w) if k == 1 else c.rjust(w) for k, (c, w) in enumerate(zip(r, widths))) for r in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(line.rstrip() for line in lines)


def _report(ratings: Ratings, results: Sequence[MatchResult], seed: int, planned: int | None = None) -> None:
    anchor = "mean 0" if ratings.anchor is None else f"{ratings.anchor} at 0"
    intervals = f"; intervals from {ratings.bootstrap} bootstrap resamples" if ratings.bootstrap else ""
    if planned is None:
        print(f"Ratings from {len(results)} matches (seed {seed}), Elo scale, {anchor}{intervals}:")
    else:
        print(f"Interrupted: ratings from the {len(results)} of {planned} matches played (seed {seed}), {anchor}:")
    print(table(ratings, results))
    print("A rating d points above another's finishes ahead of it with probability 1 / (1 + 10^(-d/400)).")
    print("matches: matches played in; seats: seats held; mean rank: mean rank value, 1 first .. 0 last;")
    print("ms/move: the wall time the agent took per move.")


def _json_number(value: float) -> float | None:
    return None if math.isnan(value) else value


def document(
    pool: Sequence[str],
    seed: int,
    lineups: Sequence[Sequence[str]],
    results: Sequence[MatchResult],
    ratings: Ratings,
    interrupted: bool = False,
) -> dict[str, Any]:
    """A run as the JSON that ``--json`` writes and ``--results`` reads."""
    fitted = ratings.to_dict()
    for row, s in zip(fitted["agents"], summarise(results, ratings.agents), strict=True):
        row.update(seats=s.seats, mean_rank=_json_number(s.mean_rank))
        row["seconds_per_move"] = _json_number(s.seconds_per_move)
    return {
        "format": FORMAT,
        "version": VERSION,
        "seed": seed,
        "agents": list(pool),
        "matches": len(lineups),
        "played": len(results),
        "interrupted": interrupted,
        "schedule": [list(lineup) for lineup in lineups],
        "results": [r.to_dict() for r in results],
        "ratings": fitted,
    }


def read_run(path: str) -> tuple[tuple[str, ...], int, list[list[str]], list[MatchResult]]:
    """The pool, seed, schedule and results of a run saved with ``--json``; ValueError
    saying what is wrong with the file otherwise."""
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"cannot read {path!r}: {error}") from None
    if not isinstance(data, dict) or data.get("format") != FORMAT or data.get("version") != VERSION:
        raise ValueError(f"{path!r} is not a run saved by {FORMAT!r} --json (version {VERSION})")
    try:
        pool = tuple(str(a) for a in data["agents"])
        seed = int(data["seed"])
        lineups = [[str(a) for a in lineup] for lineup in data["schedule"]]
        results = [MatchResult.from_dict(r) for r in data["results"]]
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError(f"{path!r} is not a complete arena run: {error}") from None
    strangers = {a for r in results for a in r.agents} - set(pool)
    if len(pool) < 2 or strangers:
        raise ValueError(f"{path!r}: its results name agents outside its pool, or the pool has fewer than 2")
    return pool, seed, lineups, results


def _fit(results: Sequence[MatchResult], pool: Sequence[str], args: argparse.Namespace, seed: int) -> Ratings:
    return fit_results(results, pool, bootstrap=args.bootstrap, seed=seed, anchor=args.anchor)


def _save(path: str | None, data: dict[str, Any]) -> int:
    if path is None:
        return 0
    try:
        atomic_write(path, json.dumps(data, indent=1) + "\n")
    except OSError as error:
        print(f"tessly-rl arena: error: could not save {path!r}: {error.strerror or error}", file=sys.stderr)
        return 1
    print(f"Saved the run to {path}")
    return 0


def _progress(total: int) -> Any:
    """A progress bar on stderr, if tqdm is installed and stderr is a terminal; else None."""
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, desc="matches", unit="match", disable=None, file=sys.stderr)


def _rate_run(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """``--run DIR``: a training run's checkpoints rated again against its ladder."""
    given = [name for name in ("agents", "results", "anchor", "json") if getattr(args, name) is not None]
    if given:
        parser.error(f"--run rates a training run against its own ladder: give it without --{given[0]}")
    if args.matches % 4:
        parser.error(f"with --run, --matches is per checkpoint and a multiple of 4, got {args.matches}")
    from ..rating.runs import RATINGS_NAME, RATINGS_PICTURE, rate_run, ratings_table

    seed = 0 if args.seed is None else args.seed
    try:
        document = rate_run(
            args.run,
            args.matches,
            seed=seed,
            workers=default_workers() if args.workers is None else args.workers,
            bootstrap=args.bootstrap,
            stall_seconds=args.timeout,
        )
    except ValueError as error:
        parser.error(str(error))
    except ArenaInterrupted:
        print("Interrupted: nothing was written")
        return EXIT_INTERRUPTED
    except ArenaStalled as error:
        print(f"tessly-rl arena: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"tessly-rl arena: error: could not write to {args.run!r}: {error.strerror or error}", file=sys.stderr)
        return 1
    anchors = ", ".join(f"{row['agent']} {row['rating']:.0f}" for row in document["anchors"]["agents"])
    print(f"Ratings of the run's checkpoints, {args.matches} matches each (seed {seed}), against the ladder {anchors}:")
    print(ratings_table(document))
    written = RATINGS_NAME if document["picture"] is None else f"{RATINGS_NAME} and {RATINGS_PICTURE}"
    print(f"Wrote {written} to {args.run}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.run is not None:
        return _rate_run(parser, args)
    if args.results is not None:
        if args.agents is not None:
            parser.error("--results fits a saved run: give it without --agents")
        try:
            pool, saved_seed, lineups, results = read_run(args.results)
        except ValueError as error:
            parser.error(str(error))
        seed = saved_seed if args.seed is None else args.seed
    else:
        if args.agents is None:
            parser.error("--agents is required (or --results to fit a saved run, or --run to rate a training run)")
        pool, seed = args.agents, 0 if args.seed is None else args.seed
        lineups = [list(lineup) for lineup in schedule(pool, args.matches, seed)]
    if args.anchor is not None and args.anchor not in pool:
        parser.error(f"the anchor {args.anchor!r} is not one of the agents: {', '.join(pool)}")
    if args.results is not None:
        ratings = _fit(results, pool, args, seed)
        _report(ratings, results, seed)
        return _save(args.json, document(pool, seed, lineups, results, ratings))

    workers = default_workers() if args.workers is None else args.workers
    bar = _progress(len(lineups))
    try:
        results = play_arena(
            [tuple(lineup) for lineup in lineups],
            seed,
            workers=workers,
            stall_seconds=args.timeout,
            progress=None if bar is None else (lambda _result: bar.update()),
        )
    except ArenaInterrupted as interrupted:
        if bar is not None:
            bar.close()
        played = interrupted.results
        if not played:
            print(f"Interrupted before the first of {len(lineups)} matches finished")
            return EXIT_INTERRUPTED
        ratings = _fit(played, pool, args, seed)
        _report(ratings, played, seed, planned=len(lineups))
        _save(args.json, document(pool, seed, lineups, played, ratings, interrupted=True))
        return EXIT_INTERRUPTED
    except ArenaStalled as stalled:
        if bar is not None:
            bar.close()
        print(f"tessly-rl arena: error: {stalled}", file=sys.stderr)
        return 1
    if bar is not None:
        bar.close()
    ratings = _fit(results, pool, args, seed)
    _report(ratings, results, seed)
    return _save(args.json, document(pool, seed, lineups, results, ratings))
