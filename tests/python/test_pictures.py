"""Board pictures: outlined pieces in `board_rgb`, and the legend of `save_png`."""

import numpy as np
import pytest

from tessly_rl import PyTessly
from tessly_rl.render import EMPTY_RGB, GRID_RGB, OUTLINE_RGB, SEAT_RGB, board_rgb, save_png

CELL = 12


def two_touching_pieces():
    """Seat 0's monomino on (0, 0) and its vertical domino on (1, 1)-(2, 1): one colour,
    two pieces meeting at a corner; the other seats' monominos on their corners."""
    game = PyTessly()
    for _ in range(4):
        game.step(0)
    game.step(2 * 400 + 1 * 20 + 1)
    return game


def test_pieces_of_one_colour_are_outlined_apart():
    picture = board_rgb(two_touching_pieces(), cell_px=CELL)
    mid = CELL // 2
    # Inside a cell: the seat's colour.
    assert (picture[mid, mid] == SEAT_RGB[0]).all() and (picture[CELL + mid, CELL + mid] == SEAT_RGB[0]).all()
    # The line between the domino's two cells is a shade of blue, not an outline, not grey.
    inner = picture[2 * CELL, CELL + mid]
    assert not (inner == OUTLINE_RGB).all() and not (inner == GRID_RGB).all()
    assert inner[2] > inner[0] and inner[2] > inner[1]
    # Every side of both pieces is outlined, also where they meet at (1, 1).
    for y, x in [
        (0, mid),
        (CELL, mid),
        (mid, CELL),
        (CELL, CELL),
        (CELL + mid, CELL),
        (CELL + mid, 2 * CELL),
        (3 * CELL, CELL + mid),
        (CELL, CELL + mid),
    ]:
        assert (picture[y, x] == OUTLINE_RGB).all(), (y, x)
    # Outlines are 3 pixels wide at this size, and plain grid continues beside them.
    assert (picture[3 * CELL + 1, CELL + mid] == OUTLINE_RGB).all()
    assert (picture[5 * CELL, 5 * CELL + mid] == GRID_RGB).all()
    # Seat 1's monomino at (0, 19) is outlined too.
    assert (picture[mid, 19 * CELL] == OUTLINE_RGB).all() and (picture[CELL, 19 * CELL + mid] == OUTLINE_RGB).all()


def test_small_cells_keep_one_pixel_lines():
    picture = board_rgb(two_touching_pieces(), cell_px=4)
    assert picture.shape == (81, 81, 3)
    assert (picture[4, 2] == OUTLINE_RGB).all()
    assert (picture[3, 2] == SEAT_RGB[0]).all() and (picture[5, 2] == EMPTY_RGB).all()


def test_png_legend_under_the_board(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    game = two_touching_pieces()
    path = tmp_path / "legend.png"
    save_png(game, path, agents=["greedy", "random", "human", "greedy"])
    with Image.open(path) as image:
        picture = np.asarray(image.convert("RGB"))
    board = board_rgb(game)
    assert picture.shape[1] == board.shape[1] and picture.shape[0] > board.shape[0] + 4 * 20
    assert np.array_equal(picture[: board.shape[0]], board)
    legend = picture[board.shape[0] :]
    for seat, rgb in enumerate(SEAT_RGB):  # one colour swatch per seat, top to bottom
        rows = np.flatnonzero((legend[:, 8:30] == rgb).all(axis=2).any(axis=1))
        assert rows.size, seat
        assert 6 + 24 * seat <= rows.min() and rows.max() < 6 + 24 * (seat + 1)
    # Text is drawn: many outline-coloured pixels right of the swatches.
    assert (legend[:, 40:] == OUTLINE_RGB).all(axis=2).sum() > 400
