"""The engine's facts as `tessly_rl.facts` gives them agree with what the engine does: the
orientation cells with the placements `PyTessly.step` makes, the state layout with
`to_bytes`, and the colours with every picture that draws with them."""

import json
import re

import numpy as np
import pytest

from tessly_rl import PyTessly, facts
from tessly_rl.record import RecordingGame
from tessly_rl.render import board_owners, board_rgb, wide_board_text
from tessly_rl.viewer.pages import asset
from tessly_rl.viewer.replay import replay_html

from conftest import legal_actions, play_random


def own_cells(game, seat):
    """Seat `seat`'s cells in its own frame, as a set of (row, column)."""
    planes = np.frombuffer(game.observe(seat).observation, dtype=np.uint8).reshape(4, 20, 20)
    return {(int(r), int(c)) for r, c in zip(*np.nonzero(planes[0]))}


def test_orientation_cells_are_what_step_places():
    # Random matches that prefer the orientations placed least so far, until each of the 91
    # has been placed at least twice: the new cells of the mover, in its frame, are the
    # orientation's cells moved by the action's (row, column).
    rng = np.random.default_rng(7)
    placed = np.zeros(facts.NUM_ORIENTATIONS, dtype=int)
    for _ in range(40):
        game = PyTessly()
        while not game.is_over:
            seat = game.agent_selection
            legal = legal_actions(game, seat)
            if legal.size == 0:
                game.step(None)
                continue
            orientations = legal // facts.BOARD_CELLS
            fewest = legal[placed[orientations] == placed[orientations].min()]
            action = int(rng.choice(fewest))
            orientation, cell = divmod(action, facts.BOARD_CELLS)
            row, column = divmod(cell, facts.BOARD_SIZE)
            before = own_cells(game, seat)
            game.step(action)
            expected = {(row + dr, column + dc) for dr, dc in facts.ORIENTATION_CELLS[orientation]}
            assert own_cells(game, seat) - before == expected, orientation
            placed[orientation] += 1
        if placed.min() >= 2:
            break
    assert placed.min() >= 2, np.flatnonzero(placed < 2)


def test_orientation_tables_hold_together():
    assert len(facts.ORIENTATION_CELLS) == len(facts.ORIENTATION_PIECE) == facts.NUM_ORIENTATIONS
    assert facts.ACTION_GRID_SHAPE == (facts.NUM_ORIENTATIONS, facts.BOARD_SIZE, facts.BOARD_SIZE)
    assert facts.NUM_ACTIONS == facts.NUM_ORIENTATIONS * facts.BOARD_CELLS
    for cells, piece in zip(facts.ORIENTATION_CELLS, facts.ORIENTATION_PIECE):
        # Reading order, touching the top and left edges of the shape's box.
        assert list(cells) == sorted(set(cells)) and len(cells) == facts.PIECE_SIZES[piece]
        assert min(r for r, _ in cells) == 0 and min(c for _, c in cells) == 0
    # Within each kind the orientations are distinct shapes.
    for piece in range(facts.NUM_PIECES):
        shapes = [cells for cells, p in zip(facts.ORIENTATION_CELLS, facts.ORIENTATION_PIECE) if p == piece]
        assert shapes and len(set(shapes)) == len(shapes)


def decode_image(image: bytes) -> set[tuple[int, int]]:
    """The cells of a cell image as documented: four 128-bit groups from the highest bit
    positions to the lowest, each least significant byte first; bit ROW_STRIDE * row + column."""
    groups = [int.from_bytes(image[16 * i : 16 * (i + 1)], "little") for i in range(4)]
    bits = sum(group << (128 * (3 - i)) for i, group in enumerate(groups))
    positions = [p for p in range(512) if bits >> p & 1]
    return {divmod(p, facts.ROW_STRIDE) for p in positions}


def test_state_layout_reads_a_saved_game():
    game = play_random(PyTessly(), np.random.default_rng(3), plies=9)
    data = game.to_bytes()
    layout = facts.STATE_LAYOUT
    assert len(data) == facts.STATE_BYTES and data[layout["version"].span()] == bytes([facts.STATE_VERSION])
    assert data[layout["to_move"].span()][0] == game.agent_selection
    pieces = np.frombuffer(game.observe(0).pieces, dtype=np.uint8).reshape(4, facts.NUM_PIECES)
    owners = board_owners(game)
    for seat in range(facts.NUM_AGENTS):
        remaining = int.from_bytes(data[layout["remaining"].span(seat)], "little")
        assert [remaining >> p & 1 for p in range(facts.NUM_PIECES)] == pieces[seat].tolist()
        (last,) = data[layout["last_piece"].span(seat)]
        assert (last != 0) == (pieces[seat].sum() < facts.NUM_PIECES)
        cells = decode_image(data[layout["cells"].span(seat)])
        assert cells == {(int(r), int(c)) for r, c in zip(*np.nonzero(owners == seat))} and cells

    # The fields tile the state exactly, each byte once.
    covered = np.zeros(facts.STATE_BYTES, dtype=int)
    for field in layout.values():
        for seat in range(facts.NUM_AGENTS) if field.per_seat else (0,):
            covered[field.span(seat)] += 1
    assert (covered == 1).all()
    with pytest.raises(ValueError, match="not stored per seat"):
        layout["to_move"].span(1)
    with pytest.raises(ValueError, match="outside"):
        layout["cells"].span(4)


def hex_colour(rgb):
    return "#" + bytes(rgb).hex()


def test_colours_are_the_same_in_the_pictures_and_the_pages():
    recording = RecordingGame()
    play_random(recording.as_game(), np.random.default_rng(5), plies=12)
    page = replay_html(recording.record)
    (text,) = re.findall(r'<script type="application/json" id="replay-data">(.*?)</script>', page, re.S)
    data = json.loads(text)
    assert data["boardSize"] == facts.BOARD_SIZE and data["colours"] == list(facts.SEAT_COLOURS)
    assert data["palette"] == {
        "seats": [hex_colour(rgb) for rgb in facts.SEAT_RGB],
        "inner": [hex_colour(rgb) for rgb in facts.SEAT_INNER_RGB],
        "empty": hex_colour(facts.EMPTY_RGB),
        "grid": hex_colour(facts.GRID_RGB),
        "outline": hex_colour(facts.OUTLINE_RGB),
    }
    # The board script draws only with the page's colours.
    assert not re.findall(r"#[0-9a-fA-F]{6}\b", asset("board.js"))

    # The image picture: each seat's cells in its colour, and the grid line between two
    # cells of one piece in its inner shade.
    game = recording.game
    cell = 10
    picture = board_rgb(game, cell_px=cell)
    owners = board_owners(game)
    for seat in range(facts.NUM_AGENTS):
        rows, columns = np.nonzero(owners == seat)
        assert (picture[rows * cell + cell // 2, columns * cell + cell // 2] == facts.SEAT_RGB[seat]).all()
        # Every edge between two of the seat's cells (one piece: a seat's pieces never share an edge).
        beyond = np.pad(owners, ((0, 1), (0, 1)), constant_values=-1)
        lines = [
            picture[(r + 1) * cell, c * cell + cell // 2] for r, c in zip(rows, columns) if beyond[r + 1, c] == seat
        ]
        lines += [
            picture[r * cell + cell // 2, (c + 1) * cell] for r, c in zip(rows, columns) if beyond[r, c + 1] == seat
        ]
        assert lines and (np.array(lines) == facts.SEAT_INNER_RGB[seat]).all()

    # The terminal text: each seat's cells on its background colour, as the engine prints.
    background = {f"\x1b[{code}m" for code, _ in facts.SEAT_ANSI}
    assert set(re.findall(r"\x1b\[\d+m(?=x)", wide_board_text(game))) == background
