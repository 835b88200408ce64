"""``python -m tessly_rl`` / ``tessly-rl``: seeded matches between the baseline agents."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

import numpy as np

from ._tessly import PyTessly
from .agents import AGENTS, make_agent, play_match
from .observation import NUM_AGENTS, REWARD_MODES
from .record import RecordingGame
from .render import SEAT_COLOURS, save_png
from .viewer import cli as viewer_cli

DEFAULT_AGENTS = ("greedy", "random", "greedy", "random")


def _agent_names(text: str) -> tuple[str, ...]:
    names = tuple(name.strip() for name in text.split(","))
    unknown = [name for name in names if name not in AGENTS]
    if unknown or len(names) not in (1, NUM_AGENTS):
        accepted = ", ".join(AGENTS)
        raise argparse.ArgumentTypeError(
            f"{text!r}: give one agent for every seat or {NUM_AGENTS} comma-separated agents, each one of: {accepted}"
        )
    return names * NUM_AGENTS if len(names) == 1 else names


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessly-rl",
        description="Plays seeded matches of the four-player polyomino placement game between baseline agents. "
        "One match prints the final board, the scores and the outcome in every reward mode; "
        "several show a progress bar and a summary table.",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the agents' random choices (default: 0)")
    parser.add_argument(
        "--agents",
        type=_agent_names,
        default=DEFAULT_AGENTS,
        metavar="NAMES",
        help=f"the agents of seats 0 to 3, comma-separated, or one for all seats; "
        f"each one of: {', '.join(AGENTS)} (default: {','.join(DEFAULT_AGENTS)})",
    )
    parser.add_argument("--matches", type=_positive, default=1, metavar="N", help="number of matches (default: 1)")
    parser.add_argument("--png", metavar="PATH", help="save the final board of the last match as a PNG image")
    parser.add_argument("--record", metavar="PATH", help="save the record of the last match as JSON (see 'replay')")
    return parser


def _table(header: Sequence[str], rows: Sequence[Sequence[object]]) -> str:
    cells = [list(map(str, header))] + [[f"{v:.3f}" if isinstance(v, float) else str(v) for v in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    lines = [
        "  ".join(c.rjust(w) if i >= 3 else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))) for row in cells
    ]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(line.rstrip() for line in lines)


def _print_match(game: PyTessly, names: Sequence[str]) -> None:
    sys.stdout.flush()  # the board goes straight to file descriptor 1
    game.render()
    outcomes = [game.outcome(mode) or [] for mode in REWARD_MODES]
    scores = game.scores
    rows = [
        [seat, SEAT_COLOURS[seat], names[seat], scores[seat], *(outcome[seat] for outcome in outcomes)]
        for seat in range(NUM_AGENTS)
    ]
    print(f"\nFinal scores after {game.ply} placements, and the outcome in each reward mode:")
    print(_table(["seat", "colour", "agent", "score", *REWARD_MODES], rows))


def _print_summary(results: np.ndarray, names: Sequence[str], seed: int) -> None:
    # results: (matches, modes, seats), the outcome of every match in every mode.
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
    print(f"Summary of {matches} matches (seed {seed}):")
    print(_table(["seat", "colour", "agent", "mean score", "worst", "best", "wins", "win_share", "rank"], rows))
    print("wins counts shared wins; win_share and rank are the mean outcomes in those reward modes.")


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in viewer_cli.COMMANDS:
        return viewer_cli.main(argv)
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.png is not None:
        try:
            import PIL  # noqa: F401
        except ImportError:
            parser.error("--png needs Pillow: pip install 'tessly-rl[cli]'")

    names: tuple[str, ...] = args.agents
    agents = [make_agent(name) for name in names]
    match_seeds = np.random.SeedSequence(args.seed).spawn(args.matches)
    matches = range(args.matches)
    if args.matches > 1:
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            pass
        else:
            matches = tqdm(matches, desc="matches", unit="match", disable=None)

    results = np.empty((args.matches, len(REWARD_MODES), NUM_AGENTS))
    game = PyTessly()
    recording: RecordingGame | None = None
    for i in matches:
        for agent, seed in zip(agents, match_seeds[i].generate_state(NUM_AGENTS)):
            agent.reset(int(seed))
        recording = RecordingGame(agents=names) if args.record is not None else None
        game = play_match(agents, None if recording is None else recording.as_game())
        results[i] = [game.outcome(mode) for mode in REWARD_MODES]

    if args.matches == 1:
        _print_match(game, names)
    else:
        _print_summary(results, names, args.seed)
    if args.png is not None:
        save_png(game, args.png, agents=names)
        print(f"Saved the final board to {args.png}")
    if recording is not None:
        recording.record.save(args.record)
        print(f"Saved the match record to {args.record}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
