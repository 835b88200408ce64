"""The HTML pages: templates and assets shipped in ``static/``, inlined into one file so
that a page needs no other file and no network."""

from __future__ import annotations

import functools
import html
import json
import re
from importlib import resources
from typing import Any

from .._tessly import PyTessly
from ..facts import (
    BOARD_SIZE,
    EMPTY_RGB,
    GRID_RGB,
    NUM_AGENTS,
    OUTLINE_RGB,
    PIECE_NAMES,
    SEAT_COLOURS,
    SEAT_INNER_RGB,
    SEAT_RGB,
    Rgb,
)
from ..render import board_owners
from .geometry import piece_shapes


@functools.cache
def asset(name: str) -> str:
    """The text of a file in ``static/``."""
    return resources.files(__package__).joinpath("static", name).read_text(encoding="utf-8")


def script_json(data: Any) -> str:
    """`data` as JSON that is safe inside a <script> element: no "<", ">" or "&" in it can
    end the element, whatever strings the data holds."""
    text = json.dumps(data, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


# A marker of a template: @NAME@, NAME in capitals, digits and underscores.
_MARKER = re.compile(r"@([A-Z][A-Z0-9_]*)@")


def fill(template: str, title: str, data: Any, scripts: dict[str, str]) -> str:
    """A page from `template`: its @TITLE@, @STYLE@ and @DATA@ markers and one @NAME@
    marker per script filled in, in one pass over the template, so that nothing filled in
    (a title or data that spells a marker) is read as a marker again. A marker with
    nothing to fill it is a fault of the template: KeyError."""
    parts = {"TITLE": html.escape(title), "STYLE": asset("style.css"), "DATA": script_json(data), **scripts}
    return _MARKER.sub(lambda marker: parts[marker.group(1)], asset(template))


def css_colour(rgb: Rgb) -> str:
    """An RGB colour as CSS writes it, "#rrggbb"."""
    return "#{:02x}{:02x}{:02x}".format(*rgb)


def common_data() -> dict[str, Any]:
    """What both pages need to draw the board and the pieces, all from `tessly_rl.facts`: the
    board's size, the seats' colour names, the colours of the pictures (as the image
    pictures draw them), the piece names and one shape of each kind."""
    return {
        "boardSize": BOARD_SIZE,
        "colours": list(SEAT_COLOURS),
        "palette": {
            "seats": [css_colour(rgb) for rgb in SEAT_RGB],
            "inner": [css_colour(rgb) for rgb in SEAT_INNER_RGB],
            "empty": css_colour(EMPTY_RGB),
            "grid": css_colour(GRID_RGB),
            "outline": css_colour(OUTLINE_RGB),
        },
        "pieceNames": list(PIECE_NAMES),
        "shapes": [[list(cell) for cell in shape] for shape in piece_shapes()],
    }


def position(game: PyTessly) -> dict[str, Any]:
    """The board (400 owners, -1 empty), each seat's remaining pieces, scores and done flags."""
    pieces = game.observe(0).pieces  # seat 0's relative order is the seat order
    size = len(PIECE_NAMES)
    return {
        "owners": board_owners(game).reshape(-1).tolist(),
        "remaining": [[bool(b) for b in pieces[s * size : (s + 1) * size]] for s in range(NUM_AGENTS)],
        "scores": game.scores,
        "done": game.terminations,
    }
