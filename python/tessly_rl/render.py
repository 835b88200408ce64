"""Pictures of the board: the coloured terminal text, an RGB array, and PNG files.

The text is the same picture that `PyTessly.render` prints (that method writes straight
to file descriptor 1 and returns nothing), built here as a string so that environments
can return it. All pictures are in the absolute frame, seat 0's corner at the top left.
"""

from __future__ import annotations

import os
import sys

import numpy as np

from ._tessly import PyTessly
from .observation import BOARD_SIZE, NUM_AGENTS

SEAT_COLOURS = ("blue", "yellow", "red", "green")

# ANSI background colours of the seats in the text picture.
_ANSI_BACKGROUND = ("\x1b[44m", "\x1b[43m", "\x1b[41m", "\x1b[42m")
_ANSI_RESET = "\x1b[0m"
_RULE = "-" * 103

# RGB colours of the seats, of empty cells and of the grid lines in `board_rgb`.
SEAT_RGB = ((37, 99, 235), (234, 179, 8), (220, 38, 38), (22, 163, 74))
EMPTY_RGB = (243, 244, 246)
GRID_RGB = (156, 163, 175)


def board_owners(game: PyTessly) -> np.ndarray:
    """A (20, 20) int8 array: the seat that covers each cell, or -1 for an empty cell.

    Should two seats claim a cell (only restored bytes can make that happen), the lower
    seat number wins, as in the text picture.
    """
    # Seat 0's frame is the absolute frame and its relative order is the seat order.
    cells = np.frombuffer(game.observe(0).observation, dtype=np.uint8).reshape(NUM_AGENTS, BOARD_SIZE, BOARD_SIZE)
    owners = np.argmax(cells, axis=0).astype(np.int8)
    owners[cells.max(axis=0) == 0] = -1
    return owners


def board_text(game: PyTessly) -> str:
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


def board_rgb(game: PyTessly, cell_px: int = 24) -> np.ndarray:
    """The board as an (H, W, 3) uint8 picture: cells of `cell_px` pixels in the seats'
    colours, with one-pixel grid lines; H = W = 20 * cell_px + 1."""
    if cell_px < 2:
        raise ValueError(f"cell_px must be at least 2, got {cell_px}")
    palette = np.array((EMPTY_RGB, *SEAT_RGB), dtype=np.uint8)
    cells = palette[board_owners(game) + 1]
    side = BOARD_SIZE * cell_px
    picture = np.empty((side + 1, side + 1, 3), dtype=np.uint8)
    picture[:side, :side] = np.repeat(np.repeat(cells, cell_px, axis=0), cell_px, axis=1)
    picture[::cell_px, :] = GRID_RGB
    picture[:, ::cell_px] = GRID_RGB
    return picture


def save_png(game: PyTessly, path: str | os.PathLike[str], cell_px: int = 24) -> None:
    """Writes `board_rgb(game, cell_px)` to `path` as a PNG image (needs Pillow)."""
    try:
        from PIL import Image
    except ImportError as error:
        raise ImportError("Saving PNG images needs Pillow: pip install 'tessly-rl[cli]'") from error
    Image.fromarray(board_rgb(game, cell_px)).save(path, format="PNG")


def render_frame(game: PyTessly, render_mode: str) -> np.ndarray | str | None:
    """What an environment's ``render()`` gives in `render_mode`: the text for "ansi", the
    picture for "rgb_array"; "human" prints the board and gives None."""
    if render_mode == "ansi":
        return board_text(game)
    if render_mode == "rgb_array":
        return board_rgb(game)
    sys.stdout.flush()  # the game writes to file descriptor 1 itself, after anything buffered
    game.render()
    return None
