"""``python -m tessly_rl`` / ``tessly-rl``: seeded matches between the baseline and search agents."""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from collections.abc import Callable, Sequence

import numpy as np

from .. import _argtypes
from .._tessly import PyTessly
from ..agents import agent_list, agent_names_text
from ..facts import NUM_AGENTS, REWARD_MODES, SEAT_COLOURS
from ..matches.tournament import outcomes, play_seeded_match
from ..record import RecordingGame
from ..render import (
    colour_wanted,
    image_format,
    narrow_board_text,
    save_image,
    seat_legend,
    wide_board_text,
)
from ..viewer import cli as viewer_cli

DEFAULT_AGENTS = ("greedy", "random", "greedy", "random")

# Exit statuses of a run cut short, as a shell reports a program ended by SIGPIPE or SIGINT.
EXIT_CLOSED_PIPE = 128 + 13
EXIT_INTERRUPTED = 128 + 2

# The most matches one run plays: every match's outcomes are kept for the summary (96 bytes
# each), and a million matches of the quickest agents already take hours.
MAX_MATCHES = 1_000_000
_matches = _argtypes.whole_numbers(f"a whole number of matches from 1 to {MAX_MATCHES:,}", least=1, most=MAX_MATCHES)


def _agent_names(text: str) -> tuple[str, ...]:
    return agent_list(text, (1, NUM_AGENTS), "every seat")


def _image_path(text: str) -> str:
    """Refuses, while the arguments are parsed and so before any match is played, an image
    path whose format can't be written or whose directory doesn't take a new file."""
    try:
        image_format(text)
    except (ImportError, ValueError) as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None
    return _argtypes.output_path(text)


def build_parser() -> argparse.ArgumentParser:
    """The parser of a run of matches. The parsed arguments carry ``run``, the function
    that runs them and returns the exit status: `run_matches` unless an option sets
    another. The commands "replay" and "play" have parsers of their own (`tessly_rl.viewer.cli`)."""
    parser = argparse.ArgumentParser(
        prog="tessly-rl",
        description="Plays seeded matches of the four-player polyomino placement game between baseline and "
        "search agents. "
        "One match prints the final board, the scores and the outcome in every reward mode; "
        "several show a progress bar and a summary table.",
        epilog="Commands: 'tessly-rl replay RECORD' shows a saved match, 'tessly-rl play' serves a page "
        "to play in the browser, 'tessly-rl train' trains a policy network, "
        "'tessly-rl arena' rates agents; add --help to any for its options.",
    )
    add_match_options(parser)
    parser.set_defaults(run=run_matches)
    return parser


def add_match_options(parser: argparse.ArgumentParser) -> None:
    """The options of a run of matches."""
    parser.add_argument(
        "--seed",
        type=_argtypes.seed,
        default=0,
        metavar="N",
        help="seed of the agents' random choices, 0 or more (default: 0)",
    )
    parser.add_argument(
        "--agents",
        type=_agent_names,
        default=DEFAULT_AGENTS,
        metavar="NAMES",
        help=f"the agents of seats 0 to 3, comma-separated, or one for all seats; "
        f"each one of: {agent_names_text()} (default: {','.join(DEFAULT_AGENTS)})",
    )
    parser.add_argument(
        "--matches",
        type=_matches,
        default=1,
        metavar="N",
        help=f"number of matches, at most {MAX_MATCHES:,} (default: 1)",
    )
    parser.add_argument(
        "--png",
        type=_image_path,
        metavar="PATH",
        help="save the final board of the last match as an image in the format of the file's extension "
        "(.png, .jpg, .webp, ...; PNG without one; needs Pillow)",
    )
    parser.add_argument(
        "--record",
        type=_argtypes.output_path,
        metavar="PATH",
        help="save the record of the last match as JSON (see 'tessly-rl replay')",
    )
    parser.add_argument(
        "--colour",
        "--color",
        choices=("auto", "always", "never"),
        default="auto",
        metavar="WHEN",
        help="colour the board: always, never, or auto (the default): only on a terminal, "
        "and not when NO_COLOR is set or TERM is dumb",
    )
    parser.add_argument(
        "--ansi",
        action="store_true",
        help="print the board as the game's own render() text (103 columns, always coloured) instead of the narrow one",
    )
    parser.add_argument(
        "--ray",
        action="store_true",
        help="play the matches as Ray tasks, on a local Ray or the cluster of --address (needs the rllib extra); "
        "the results equal the local run's for the same seed",
    )
    parser.add_argument(
        "--address", metavar="HOST:PORT", help="the Ray cluster to use with --ray (default: a local Ray)"
    )


def _table(header: Sequence[str], rows: Sequence[Sequence[object]]) -> str:
    cells = [list(map(str, header))] + [[f"{v:.3f}" if isinstance(v, float) else str(v) for v in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    lines = [
        "  ".join(c.rjust(w) if i >= 3 else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))) for row in cells
    ]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(line.rstrip() for line in lines)


def _print_board(game: PyTessly, args: argparse.Namespace) -> None:
    if args.ansi:
        print(wide_board_text(game))
        return
    colour = args.colour == "always" or (args.colour == "auto" and colour_wanted(sys.stdout))
    print(narrow_board_text(game, colour))
    print(seat_legend(colour))


def _print_match(game: PyTessly, names: Sequence[str]) -> None:
    outcomes = [game.outcome(mode) or [] for mode in REWARD_MODES]
    scores = game.scores
    rows = [
        [seat, SEAT_COLOURS[seat], names[seat], scores[seat], *(outcome[seat] for outcome in outcomes)]
        for seat in range(NUM_AGENTS)
    ]
    print(f"\nFinal scores after {game.ply} placements, and the outcome in each reward mode:")
    print(_table(["seat", "colour", "agent", "score", *(f"outcome[{mode}]" for mode in REWARD_MODES)], rows))


def _print_summary(results: np.ndarray, names: Sequence[str], seed: int, planned: int | None = None) -> None:
    # results: (matches, modes, seats), the outcome of every match in every mode. `planned`
    # is the number of matches asked for when the run was cut short after `matches`.
    matches = results.shape[0]
    score, win_share, rank = (results[:, REWARD_MODES.index(m)] for m in ("score", "win_share", "rank"))
    rows = [
        [
            seat,
            SEAT_COLOURS[seat],
            names[seat],
            float(score[:, seat].mean()),
            int(score[:, seat].min()),
            int(score[:, seat].max()),
            int(np.count_nonzero(win_share[:, seat] > 0)),
            float(win_share[:, seat].mean()),
            float(rank[:, seat].mean()),
        ]
        for seat in range(NUM_AGENTS)
    ]
    header = ["seat", "colour", "agent", "mean score", "worst", "best", "wins", "mean win_share", "mean rank"]
    if planned is None:
        print(f"Summary of {matches} matches (seed {seed}):")
    else:
        print(f"Partial summary, interrupted: {matches} of {planned} matches played (seed {seed}):")
    print(_table(header, rows))
    print("worst and best are scores; wins counts shared wins; win_share and rank are the")
    print("mean outcomes in those reward modes.")


class _Interrupted(Exception):
    """Ctrl-C during a run of matches, with the outcomes of the matches finished before it."""

    def __init__(self, results: np.ndarray) -> None:
        super().__init__()
        self.results = results


def _play_local(names: Sequence[str], seed: int, count: int) -> tuple[np.ndarray, PyTessly]:
    """Plays the run's matches; Ctrl-C raises `_Interrupted` with the finished ones."""
    bar = None
    if count > 1:
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            pass
        else:
            # Two columns short of the terminal's width: the "^C" that the terminal echoes
            # then stays on the bar's line instead of wrapping it onto a second one.
            width = shutil.get_terminal_size(fallback=(80, 24)).columns
            bar = tqdm(total=count, desc="matches", unit="match", disable=None, ncols=max(width - 2, 20))
    results = np.empty((count, len(REWARD_MODES), NUM_AGENTS))
    game = PyTessly()
    played = 0
    try:
        for i in range(count):
            game = play_seeded_match(names, seed, i)
            results[i] = outcomes(game)
            played += 1
            if bar is not None:
                bar.update()
    except KeyboardInterrupt:
        raise _Interrupted(results[:played]) from None
    finally:
        # Closed once here, so the bar's last state stays on one line whatever ends the loop.
        if bar is not None:
            bar.close()
    return results, game


def run_matches(args: argparse.Namespace) -> int:
    """Plays ``args.matches`` seeded matches, then prints the last board and its scores, or
    the summary of all of them, and saves the image that ``--png`` asks for."""
    names: tuple[str, ...] = args.agents
    if args.address is not None and not args.ray:
        print("tessly-rl: error: --address needs --ray", file=sys.stderr)
        return 2
    if args.ray:
        from ..matches.ray_tournament import RayTournamentError, play_on_ray

        try:
            results, game = play_on_ray(names, args.seed, args.matches, address=args.address)
        except RayTournamentError as error:
            print(f"tessly-rl: {error}", file=sys.stderr)
            return 1
    else:
        try:
            results, game = _play_local(names, args.seed, args.matches)
        except _Interrupted as interrupted:
            # What was played is shown; nothing is saved from a run cut short.
            if len(interrupted.results):
                _print_summary(interrupted.results, names, args.seed, planned=args.matches)
            else:
                print(f"Interrupted before the first of {args.matches} matches finished")
            return EXIT_INTERRUPTED
    recording: RecordingGame | None = None
    if args.record is not None:
        # The last match once more, recorded: seeded by its index, it is the same match.
        recording = RecordingGame(agents=names)
        play_seeded_match(names, args.seed, args.matches - 1, recording.as_game())

    if args.matches == 1:
        _print_board(game, args)
        _print_match(game, names)
    else:
        _print_summary(results, names, args.seed)
    status = 0
    if args.png is not None:
        status |= _save(args.png, "the final board", lambda: save_image(game, args.png, agents=names))
    if recording is not None:
        record = recording.record
        status |= _save(args.record, "the match record", lambda: record.save(args.record))
    return status


def _save(path: str, what: str, save: Callable[[], None]) -> int:
    """Runs `save` and reports where it saved `what`, or on one line why it could not."""
    try:
        save()
    except OSError as error:
        sys.stdout.flush()
        print(f"tessly-rl: error: could not save {path!r}: {error.strerror or error}", file=sys.stderr)
        return 1
    print(f"Saved {what} to {path}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (by default the process's arguments) and returns the
    exit status: a command ("replay", "play", "train", "arena") or else a run of matches. A closed stdout
    (``tessly-rl | head``) or Ctrl-C ends it without a traceback."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv and argv[0] in viewer_cli.COMMANDS:
            status = viewer_cli.main(argv)
        elif argv and argv[0] == "train":
            from ..training import cli as train_cli

            status = train_cli.main(argv[1:])
        elif argv and argv[0] == "arena":
            from . import arena as arena_cli

            status = arena_cli.main(argv[1:])
        else:
            args = build_parser().parse_args(argv)
            status = args.run(args)
        sys.stdout.flush()
    except BrokenPipeError:
        # Python would try to flush stdout again at exit and report that failure too.
        _discard_stdout()
        return EXIT_CLOSED_PIPE
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return EXIT_INTERRUPTED
    return status


def _discard_stdout() -> None:
    """Points file descriptor 1 at the null device, so that nothing more can fail on it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):  # a stdout without a descriptor has nothing left to flush
        pass


if __name__ == "__main__":
    sys.exit(main())
