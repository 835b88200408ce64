"""The narrow terminal board of the command line: two characters per cell, 42 columns wide.

Every occupied cell shows its seat's letter, so the picture reads the same without colour;
on a terminal that takes colour the letter also sits on the seat's background colour.
`PyTessly.render` and `tessly_rl.render.board_text` keep the wide picture of the module.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TextIO

from ._tessly import PyTessly
from .observation import BOARD_SIZE
from .render import SEAT_COLOURS, board_owners

# The letter of each seat: the first letter of its colour.
SEAT_LETTERS = tuple(colour[0].upper() for colour in SEAT_COLOURS)  # B, Y, R, G
EMPTY = "."

# Background colour and a readable foreground for each seat's cells.
_ANSI_CELL = ("\x1b[97;44m", "\x1b[30;43m", "\x1b[97;41m", "\x1b[30;42m")
_ANSI_RESET = "\x1b[0m"


def colour_wanted(stream: TextIO, environ: Mapping[str, str] | None = None) -> bool:
    """Whether text written to `stream` should carry colour: only on a terminal, never when
    the environment sets ``NO_COLOR`` (to anything but an empty string) or ``TERM=dumb``."""
    env = os.environ if environ is None else environ
    if env.get("NO_COLOR") or env.get("TERM") == "dumb":
        return False
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except ValueError:  # a closed stream
        return False


def narrow_board(game: PyTessly, colour: bool = False) -> str:
    """The board in 22 lines of at most 42 columns (without escape codes), no trailing newline.

    Two header lines give the tens and the units of the column numbers; each row line is
    the row number and then one two-character cell per column: a space and the owner's
    letter (`SEAT_LETTERS`), or a space and "." when the cell is empty. With `colour` each
    occupied cell also carries its seat's background colour.
    """
    owners = board_owners(game).tolist()
    columns = range(BOARD_SIZE)
    lines = [
        "  " + "".join(f" {c // 10 or ' '}" for c in columns).rstrip(),
        "  " + "".join(f" {c % 10}" for c in columns),
    ]
    for r, row in enumerate(owners):
        cells = []
        for owner in row:
            if owner < 0:
                cells.append(f" {EMPTY}")
            elif colour:
                cells.append(f"{_ANSI_CELL[owner]} {SEAT_LETTERS[owner]}{_ANSI_RESET}")
            else:
                cells.append(f" {SEAT_LETTERS[owner]}")
        lines.append(f"{r:2d}" + "".join(cells))
    return "\n".join(lines)


def legend(colour: bool = False) -> str:
    """One line naming each seat's letter and colour, the letters coloured as on the board."""
    marks = [
        f"{_ANSI_CELL[seat]}{letter}{_ANSI_RESET}" if colour else letter for seat, letter in enumerate(SEAT_LETTERS)
    ]
    return "  ".join(f"{mark} seat {seat} {SEAT_COLOURS[seat]}" for seat, mark in enumerate(marks))
