"""Cells of pieces and placements, for drawing them: the shape of every orientation and the
absolute cells that an action index covers.

The shapes are read off the engine itself once per process (one placement of each
orientation on a prepared board), so they always agree with what `PyTessly.step` places.
"""

from __future__ import annotations

import functools

import numpy as np

from .._tessly import PyTessly
from ..observation import ACTION_GRID_SHAPE, BOARD_SIZE, NUM_AGENTS, ORIENTATION_PIECE, decode_action

Cells = tuple[tuple[int, int], ...]

_CELLS_PER_FRAME = BOARD_SIZE * BOARD_SIZE


def _own_cells(game: PyTessly) -> np.ndarray:
    """Seat 0's cells (seat 0's frame is the absolute frame) as a (20, 20) bool array."""
    planes = np.frombuffer(game.observe(0).observation, dtype=np.uint8)
    return planes[:_CELLS_PER_FRAME].reshape(BOARD_SIZE, BOARD_SIZE).astype(bool)


@functools.cache
def orientation_shapes() -> tuple[Cells, ...]:
    """The cells (row, column) of each of the 91 orientations at translation (0, 0), in
    reading order: what action index orientation * 400 + row * 20 + column covers in the
    mover's frame, less (row, column)."""
    # Seat 0 has placed its monomino on (10, 10) and is to move, so every other orientation
    # has legal placements touching that cell at a corner.
    data = bytearray(PyTessly().to_bytes())
    cell = 21 * 10 + 10
    data[1 + 16 * (3 - cell // 128) + (cell % 128) // 8] |= 1 << (cell % 8)
    data[65:69] = (0x1FFFFE).to_bytes(4, "little")
    data[69] = 1
    board = PyTessly.from_bytes(bytes(data))
    before = _own_cells(board)
    mask = np.frombuffer(board.observe(0).action_mask, dtype=np.uint8).reshape(ACTION_GRID_SHAPE[0], -1)
    shapes: list[Cells] = [((0, 0),)]
    for orientation in range(1, ACTION_GRID_SHAPE[0]):
        action = orientation * _CELLS_PER_FRAME + int(np.flatnonzero(mask[orientation])[0])
        game = board.copy()
        game.step(action)
        _, row, column = decode_action(action)
        rows, columns = np.nonzero(_own_cells(game) & ~before)
        shapes.append(tuple((int(r) - row, int(c) - column) for r, c in zip(rows, columns)))
    return tuple(shapes)


def piece_shapes() -> tuple[Cells, ...]:
    """One shape of each of the 21 piece kinds (its first orientation), in catalogue order."""
    shapes = orientation_shapes()
    first = np.searchsorted(ORIENTATION_PIECE, np.arange(int(ORIENTATION_PIECE[-1]) + 1))
    return tuple(shapes[int(o)] for o in first)


def to_absolute(row: int, column: int, seat: int) -> tuple[int, int]:
    """The absolute cell of cell (row, column) of seat `seat`'s frame: seat k's frame is the
    board turned k quarter turns counter-clockwise, so turn it back k times clockwise."""
    for _ in range(seat % NUM_AGENTS):
        row, column = column, BOARD_SIZE - 1 - row
    return row, column


def action_cells(action: int, seat: int) -> Cells:
    """The absolute cells (row, column) that seat `seat` covers with action index `action`
    (an index in its own frame), in reading order."""
    orientation, row, column = decode_action(action)
    cells = (to_absolute(row + dr, column + dc, seat) for dr, dc in orientation_shapes()[orientation])
    return tuple(sorted(cells))
