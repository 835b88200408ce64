"""``tessly-rl replay`` and ``tessly-rl play``: the replay viewer and the play server."""

from __future__ import annotations

import argparse
import sys
import webbrowser
from collections.abc import Sequence

from .. import _argtypes
from ..agents import agent_list, agent_names_text
from ..facts import NUM_AGENTS, SEAT_COLOURS
from ..record import RecordError, read_record

COMMANDS = ("replay", "play")


def _replay_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessly-rl replay",
        description="Checks a match record (written by --record, the environments or the play page) and "
        "shows it: as a self-contained HTML viewer, as a PNG, or as the board text at a ply.",
    )
    parser.add_argument("record", metavar="RECORD", help="the match record (JSON)")
    parser.add_argument("--html", metavar="OUT", help="write the replay viewer to OUT (one HTML file, works offline)")
    parser.add_argument(
        "--png", metavar="OUT", help="save the board at --ply as a PNG image with a legend (needs Pillow)"
    )
    parser.add_argument(
        "--ply", type=int, metavar="N", help="the ply to show with --png or as text (default: the last)"
    )
    return parser


def replay_main(argv: Sequence[str]) -> int:
    parser = _replay_parser()
    args = parser.parse_args(argv)
    try:
        record = read_record(args.record)
    except OSError as error:
        parser.error(f"cannot read {args.record}: {error.strerror or error}")
    except RecordError as error:
        print(f"tessly-rl replay: {args.record} does not replay: {error}", file=sys.stderr)
        return 1
    if args.ply is not None and not 0 <= args.ply <= len(record.plies):
        parser.error(f"--ply {args.ply} is outside 0..{len(record.plies)}")
    shown = len(record.plies) if args.ply is None else args.ply
    game = record.replay(shown)
    names = [name or "?" for name in record.agents]
    if args.html is not None:
        from .replay import write_replay_html

        write_replay_html(record, args.html, title=f"Match replay: {', '.join(names)}")
        print(f"Wrote the replay viewer to {args.html}")
    caption = f"Ply {shown} of {len(record.plies)}{' (over)' if game.is_over else ''}"
    if args.png is not None:
        from ..render import save_png
        from .geometry import action_cells

        last = _last_placement(record.plies[:shown])
        marked = action_cells(last[1], last[0]) if last is not None else ()
        save_png(game, args.png, agents=names, caption=caption + _last_move_note(last), marked=marked)
        print(f"Saved the board at ply {shown} to {args.png}")
    if args.html is None and args.png is None:
        from ..render import colour_wanted, narrow_board_text, seat_legend

        colour = colour_wanted(sys.stdout)
        print(narrow_board_text(game, colour))
        print(seat_legend(colour))
        print(f"\nPly {shown} of {len(record.plies)}; scores {game.scores}{'; match over' if game.is_over else ''}")
    return 0


def _last_placement(plies: Sequence[tuple[int, int | None]]) -> tuple[int, int] | None:
    """The (seat, action) of the last placement among `plies`, passes skipped."""
    for seat, action in reversed(plies):
        if action is not None:
            return seat, action
    return None


def _last_move_note(last: tuple[int, int] | None) -> str:
    if last is None:
        return ""
    return f"; marked: last move, {SEAT_COLOURS[last[0]]}"


def _others(text: str) -> tuple[str, ...]:
    return agent_list(text, (1, NUM_AGENTS - 1), "the other seats")


def _play_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessly-rl play",
        description="Serves a page on which you play one seat against baseline or search agents in your browser. "
        "Every browser tab plays its own game; the end screen offers the match record.",
    )
    parser.add_argument("--seat", type=int, choices=range(NUM_AGENTS), default=0, help="your seat (default: 0, blue)")
    parser.add_argument(
        "--agents",
        type=_others,
        default=("greedy",) * (NUM_AGENTS - 1),
        metavar="NAMES",
        help=f"the agents of the other seats in seat order, comma-separated, or one for all; "
        f"each one of: {agent_names_text()} (default: greedy)",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="address to listen on (default: 127.0.0.1, this machine only); "
        "an address other machines can reach also needs --allow-remote",
    )
    parser.add_argument(
        "--allow-remote",
        action="store_true",
        help="allow a --host that other machines can reach: anyone on that network can then open "
        "the page and start games (there are no accounts and no encryption)",
    )
    parser.add_argument("--port", type=_argtypes.port, default=0, help="port to listen on (default: a free one)")
    parser.add_argument(
        "--seed", type=_argtypes.seed, help="seed of the agents' random choices (default: fresh each run)"
    )
    parser.add_argument("--open", action="store_true", help="open the page in the default browser")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    return parser


def play_main(argv: Sequence[str]) -> int:
    parser = _play_parser()
    args = parser.parse_args(argv)
    from .server import PlayServer, is_loopback

    others = iter(args.agents)
    agents = ["human" if seat == args.seat else next(others) for seat in range(NUM_AGENTS)]
    if not is_loopback(args.host) and not args.allow_remote:
        parser.error(
            f"--host {args.host} can be reached from other machines; add --allow-remote if that is what you want"
        )
    try:
        server = PlayServer(
            args.seat, agents, args.host, args.port, args.seed, quiet=not args.verbose, allow_remote=args.allow_remote
        )
    except OSError as error:
        parser.error(f"cannot listen on {args.host}:{args.port}: {error.strerror or error}")
    if not server.loopback:
        print(f"Warning: listening on {args.host}, so other machines can reach this server", file=sys.stderr)
    print(f"Serving the play page at {server.url} (Ctrl+C to stop)", flush=True)
    if args.open:
        webbrowser.open(server.url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        # The status a shell gives a program ended by SIGINT, as the main command does.
        print("\nStopped")
        return 128 + 2
    finally:
        server.server_close()
    return 0


def main(argv: Sequence[str]) -> int:
    """Runs the subcommand argv[0] (one of COMMANDS) with the rest of argv."""
    return {"replay": replay_main, "play": play_main}[argv[0]](argv[1:])
