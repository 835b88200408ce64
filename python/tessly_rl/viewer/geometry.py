"""Cells of pieces and placements, for drawing them: the shape of every orientation and the
absolute cells that an action index covers. The shapes are the engine's own
(`tessly_rl.facts.ORIENTATION_CELLS`), so they always agree with what `PyTessly.step` places.
"""

from __future__ import annotations

from ..facts import BOARD_SIZE, NUM_AGENTS, NUM_PIECES, ORIENTATION_CELLS, ORIENTATION_PIECE, Cells
from ..observation import decode_action


def orientation_shapes() -> tuple[Cells, ...]:
    """The cells (row, column) of each of the 91 orientations at translation (0, 0), in
    reading order: what action index orientation * 400 + row * 20 + column covers in the
    mover's frame, less (row, column)."""
    return ORIENTATION_CELLS


def piece_shapes() -> tuple[Cells, ...]:
    """One shape of each of the 21 piece kinds (its first orientation), in catalogue order."""
    return tuple(ORIENTATION_CELLS[ORIENTATION_PIECE.index(piece)] for piece in range(NUM_PIECES))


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
    cells = (to_absolute(row + dr, column + dc, seat) for dr, dc in ORIENTATION_CELLS[orientation])
    return tuple(sorted(cells))
