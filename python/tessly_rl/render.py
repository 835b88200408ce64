"""Pictures of the board: the terminal text (wide and narrow), an RGB array, and image files.

The wide text is the same picture that `PyTessly.render` prints (that method writes straight
to file descriptor 1 and returns nothing), built here as a string so that environments
can return it; the narrow text is the command line's, two characters per cell, which
reads without colour. All pictures are in the absolute frame, seat 0's corner at the top
left, and take their colours from `tessly_rl.facts`.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping, Sequence
from typing import Any, TextIO

import numpy as np

from ._files import atomic_file
from ._options import check_int
from ._tessly import PyTessly
from .facts import (
    BOARD_SIZE,
    EMPTY_RGB,
    GRID_RGB,
    NUM_AGENTS,
    OUTLINE_RGB,
    SEAT_ANSI,
    SEAT_COLOURS,
    SEAT_INNER_RGB,
    SEAT_RGB,
)

__all__ = [
    "EMPTY",
    "EMPTY_RGB",
    "GRID_RGB",
    "OUTLINE_RGB",
    "SEAT_COLOURS",
    "SEAT_INNER_RGB",
    "SEAT_LETTERS",
    "SEAT_RGB",
    "board_owners",
    "board_rgb",
    "board_text",
    "colour_wanted",
    "image_format",
    "mark_cells",
    "narrow_board_text",
    "render_frame",
    "save_image",
    "save_png",
    "seat_legend",
    "wide_board_text",
]

# The letter of each seat in the narrow text: the first letter of its colour (B, Y, R, G).
SEAT_LETTERS = tuple(colour[0].upper() for colour in SEAT_COLOURS)
EMPTY = "."

_ANSI_RESET = "\x1b[0m"
# The seat's background colour, in the wide text; and in the narrow text, with a text
# colour that reads on it.
_ANSI_BACKGROUND = tuple(f"\x1b[{background}m" for background, _ in SEAT_ANSI)
_ANSI_CELL = tuple(f"\x1b[{foreground};{background}m" for background, foreground in SEAT_ANSI)
_RULE = "-" * 103


def board_owners(game: PyTessly) -> np.ndarray:
    """A (20, 20) int8 array: the seat that covers each cell, or -1 for an empty cell.

    Should two seats claim a cell (only restored bytes can make that happen), the lower
    seat number wins, as in the text picture.
    """
    # Seat 0's frame is the absolute frame and its relative order is the seat order.
    cells = np.frombuffer(game.observe(0).observation, dtype=np.uint8).reshape(NUM_AGENTS, BOARD_SIZE, BOARD_SIZE)
    owners: np.ndarray = np.argmax(cells, axis=0).astype(np.int8)
    owners[cells.max(axis=0) == 0] = -1
    return owners


def wide_board_text(game: PyTessly) -> str:
    """The board as coloured terminal text, exactly as `PyTessly.render` prints it.

    41 lines: a header of column numbers, then the 20 rows separated by rules; an
    occupied cell is an "x" on its seat's background colour. No trailing newline.
    """
    owners = board_owners(game).tolist()
    parts = ["  | ", " | ".join(f"{c:2d}" for c in range(BOARD_SIZE)), " |\n", _RULE, "\n"]
    for r, row in enumerate(owners):
        if r:
            parts.append(f"|\n{_RULE}\n")
        parts.append(f"{r:2d}")
        for owner in row:
            parts.append(f"|  {_ANSI_BACKGROUND[owner]}x{_ANSI_RESET} " if owner >= 0 else "|  . ")
    parts.append("|")
    return "".join(parts)


# The wide text's first name, which environments' "ansi" render mode documents.
board_text = wide_board_text


def narrow_board_text(game: PyTessly, colour: bool = False) -> str:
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


def seat_legend(colour: bool = False) -> str:
    """One line naming each seat's letter and colour, the letters coloured as on the
    narrow board."""
    marks = [
        f"{_ANSI_CELL[seat]}{letter}{_ANSI_RESET}" if colour else letter for seat, letter in enumerate(SEAT_LETTERS)
    ]
    return "  ".join(f"{mark} seat {seat} {SEAT_COLOURS[seat]}" for seat, mark in enumerate(marks))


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


def board_rgb(game: PyTessly, cell_px: int = 24) -> np.ndarray:
    """The board as an (H, W, 3) uint8 picture: cells of `cell_px` pixels in the seats'
    colours, with one-pixel grid lines; H = W = 20 * cell_px + 1.

    Each placed piece is outlined in `OUTLINE_RGB`, lines 3 pixels wide (1 with
    `cell_px` below 8), and the grid lines within a piece take a darker shade of its
    colour (`SEAT_INNER_RGB`), so that pieces of one colour stay distinct. A seat's pieces never share an
    edge, so the outlines run along every edge between cells of different owners."""
    cell_px = check_int("cell_px", cell_px)
    if cell_px < 2:
        raise ValueError(f"cell_px must be at least 2, got {cell_px}")
    owners = board_owners(game)
    palette = np.array((EMPTY_RGB, *SEAT_RGB), dtype=np.uint8)
    inner = np.array((GRID_RGB, *SEAT_INNER_RGB), dtype=np.uint8)
    cells = palette[owners + 1]
    side = BOARD_SIZE * cell_px
    picture = np.empty((side + 1, side + 1, 3), dtype=np.uint8)
    picture[:side, :side] = np.repeat(np.repeat(cells, cell_px, axis=0), cell_px, axis=1)
    picture[::cell_px, :] = GRID_RGB
    picture[:, ::cell_px] = GRID_RGB

    # The owner on either side of every edge, with -2 beyond the board's border.
    padded = np.pad(owners.astype(np.int16), 1, constant_values=-2)
    width = 1 if cell_px < 8 else 3
    lo, hi = width // 2, width - width // 2
    outlines = []
    for axis in (0, 1):
        # Edge e of line i separates cells i - 1 and i across `axis`, at position e along it.
        before = padded[:-1, 1:-1] if axis == 0 else padded[1:-1, :-1].T
        after = padded[1:, 1:-1] if axis == 0 else padded[1:-1, 1:].T
        for i, e in zip(*np.nonzero((before == after) & (before >= 0))):
            line = (
                picture[i * cell_px, e * cell_px + 1 : (e + 1) * cell_px]
                if axis == 0
                else picture[e * cell_px + 1 : (e + 1) * cell_px, i * cell_px]
            )
            line[...] = inner[before[i, e] + 1]
        outlines.append(zip(*np.nonzero((before != after) & ((before >= 0) | (after >= 0)))))
    for axis, edges in enumerate(outlines):
        for i, e in edges:
            a, b = max(i * cell_px - lo, 0), i * cell_px + hi
            c, d = max(e * cell_px - lo, 0), (e + 1) * cell_px + hi
            if axis == 0:
                picture[a:b, c:d] = OUTLINE_RGB
            else:
                picture[c:d, a:b] = OUTLINE_RGB
    return picture


def mark_cells(picture: np.ndarray, cells: Sequence[tuple[int, int]], cell_px: int) -> None:
    """Draws, in place, a mark in the middle of each cell (row, column) of a `board_rgb`
    picture: a white square in a dark frame, which shows on every seat's colour."""
    outer = max(cell_px * 2 // 5, 3)
    inner = max(outer - 4, 1)
    for row, column in cells:
        top, left = row * cell_px + (cell_px - outer + 1) // 2, column * cell_px + (cell_px - outer + 1) // 2
        picture[top : top + outer, left : left + outer] = OUTLINE_RGB
        gap = (outer - inner) // 2
        picture[top + gap : top + gap + inner, left + gap : left + gap + inner] = (255, 255, 255)


def _legend_picture(game: PyTessly, agents: Sequence[str], width: int, caption: str | None = None) -> np.ndarray:
    """A (H, width, 3) strip with one line per seat: a swatch of its colour, then the seat,
    the colour's name, the agent and the score, under a first line of `caption` if given
    (needs Pillow)."""
    from PIL import Image, ImageDraw, ImageFont

    try:
        font = ImageFont.load_default(size=15)
    except TypeError:  # Pillow before 10.1 has one fixed-size font
        font = ImageFont.load_default()
    line = 24
    head = line if caption else 0
    image = Image.new("RGB", (width, head + line * NUM_AGENTS + 12), EMPTY_RGB)
    draw = ImageDraw.Draw(image)
    if caption:
        draw.text((8, 10), caption, fill=OUTLINE_RGB, font=font)
    scores = game.scores
    for seat in range(NUM_AGENTS):
        top = head + 6 + seat * line
        draw.rectangle((8, top + 3, 26, top + 21), fill=SEAT_RGB[seat], outline=OUTLINE_RGB, width=2)
        text = f"seat {seat}  {SEAT_COLOURS[seat]:<6}  {agents[seat]}"
        draw.text((36, top + 4), text, fill=OUTLINE_RGB, font=font)
        draw.text((width - 8, top + 4), f"score {scores[seat]}", fill=OUTLINE_RGB, font=font, anchor="ra")
    return np.asarray(image)


def save_png(
    game: PyTessly,
    path: str | os.PathLike[str],
    cell_px: int = 24,
    agents: Sequence[str] | None = None,
    caption: str | None = None,
    marked: Sequence[tuple[int, int]] = (),
) -> None:
    """Writes `board_rgb(game, cell_px)` to `path` as a PNG image (needs Pillow). With
    `agents` (the names of seat 0 to 3's agents), a legend under the board gives every
    seat's colour, agent and score, under the line `caption`; the cells (row, column) of
    `marked` carry a mark (`mark_cells`)."""
    _write_image(_picture(game, cell_px, agents, caption, marked), path, "PNG")


# Formats that Pillow lists as writable that can't take an RGB picture (or need a plugin).
_NO_RGB = frozenset({"BLP", "BUFR", "GRIB", "HDF5", "MSP", "PALM", "WMF", "XBM"})
_COMMON_EXTENSIONS = (".png", ".jpg", ".webp", ".gif", ".bmp", ".tiff")


def image_format(path: str | os.PathLike[str]) -> str:
    """The Pillow format that `save_image` writes to `path`: the one its extension names,
    or PNG for a path without one. Raises ValueError for an extension Pillow can't write."""
    image = _pillow_image()
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if not extension:
        return "PNG"
    image.init()
    format = image.registered_extensions().get(extension)
    if format is None or format not in image.SAVE or format in _NO_RGB:
        common = [e for e in _COMMON_EXTENSIONS if image.registered_extensions().get(e) in image.SAVE]
        raise ValueError(f"can't write {extension!r} images; use {', '.join(common)} or another that Pillow writes")
    return str(format)


def save_image(
    game: PyTessly, path: str | os.PathLike[str], cell_px: int = 24, agents: Sequence[str] | None = None
) -> None:
    """Writes the picture of `save_png` to `path` in the format of its extension (see
    `image_format`; needs Pillow)."""
    _write_image(_picture(game, cell_px, agents), path, image_format(path))


def _write_image(picture: np.ndarray, path: str | os.PathLike[str], format: str) -> None:
    """Encodes `picture` as `format` into `path`, whole or not at all."""
    image = _pillow_image().fromarray(picture)
    with atomic_file(path) as file:
        image.save(file, format=format)


def _picture(
    game: PyTessly,
    cell_px: int,
    agents: Sequence[str] | None,
    caption: str | None = None,
    marked: Sequence[tuple[int, int]] = (),
) -> np.ndarray:
    picture = board_rgb(game, cell_px)
    mark_cells(picture, marked, cell_px)
    if agents is not None:
        picture = np.concatenate([picture, _legend_picture(game, agents, picture.shape[1], caption)])
    return picture


def _pillow_image() -> Any:
    try:
        from PIL import Image
    except ImportError as error:
        raise ImportError("Saving images needs Pillow: pip install 'tessly-rl[cli]'") from error
    return Image


def render_frame(game: PyTessly, render_mode: str) -> np.ndarray | str | None:
    """What an environment's ``render()`` gives in `render_mode`: the text for "ansi", the
    picture for "rgb_array"; "human" writes a picture and a newline to ``sys.stdout`` and
    gives None: the coloured text where colour is wanted (a terminal, without ``NO_COLOR``
    or ``TERM=dumb``), else the lettered board, which reads without colour."""
    if render_mode == "ansi":
        return wide_board_text(game)
    if render_mode == "rgb_array":
        return board_rgb(game)
    # Through sys.stdout, unlike `PyTessly.render`, so that notebooks and captures see it.
    text = wide_board_text(game) if colour_wanted(sys.stdout) else narrow_board_text(game)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    return None
