"""tessly_rl.Observation and the board pictures, checked against the raw bytes and the
text that the game itself prints."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessly_rl import (
    ACTION_PIECE,
    ACTION_SIZE,
    CHANNELS,
    NUM_ACTIONS,
    PIECE_NAMES,
    Observation,
    PyTessly,
    RandomAgent,
    decode_action,
    piece_of_action,
)
from tessly_rl.render import EMPTY_RGB, GRID_RGB, SEAT_RGB, board_owners, board_rgb, board_text, save_png

VIEW_SHAPES = {
    "observation": (4, 20, 20),
    "corners": (4, 20, 20),
    "blocked": (4, 20, 20),
    "pieces": (4, 21),
    "done": (4,),
    "action_mask": (36400,),
}


def play_random(game, seed, until):
    """Random legal moves (done seats pass) until `until(game)` holds or the match is over."""
    agent = RandomAgent(seed)
    while not game.is_over and not until(game):
        seat = game.agent_selection
        game.step(agent(Observation(game.observe(seat))))
    return game


@pytest.fixture(scope="module")
def late_game():
    """A match in which some seat is done and the others are not."""
    for seed in range(50):
        game = play_random(PyTessly(), seed, lambda g: any(g.terminations))
        if not game.is_over:
            return game
    pytest.fail("no random match had a seat done before the end")


def root_buffer(array):
    while isinstance(array, np.ndarray):
        array = array.base
    return array


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), plies=st.integers(0, 90))
def test_views_are_the_bytes_themselves(seed, plies):
    game = play_random(PyTessly(), seed, lambda g: g.ply >= plies)
    for agent in range(4):
        raw = game.observe(agent)
        obs = Observation(raw)
        for name, shape in VIEW_SHAPES.items():
            view = getattr(obs, name)
            assert view.shape == shape and view.dtype == np.uint8
            assert view.tobytes() == getattr(raw, name)
            # No copy: the array sits on a bytes object, read-only like it.
            assert isinstance(root_buffer(view), bytes)
            assert not view.flags.writeable
        assert obs.action_grid.shape == (91, 20, 20)
        assert np.shares_memory(obs.action_grid, obs.action_mask)
        assert obs.legal_actions().tolist() == [i for i, byte in enumerate(raw.action_mask) if byte]


def test_axes_mean_agent_row_column():
    # In a new game every agent's corner cell is its start cell: position j of
    # observer k's view is seat k + j, whose corner is (0, 0), (0, 19), (19, 19), (19, 0).
    obs = Observation.of(PyTessly(), 2)
    assert sorted(zip(*np.nonzero(obs.corners))) == [(0, 0, 0), (1, 0, 19), (2, 19, 19), (3, 19, 0)]
    assert obs.pieces.all() and not obs.done.any() and not obs.observation.any()


def test_legal_actions_and_the_grid(late_game):
    obs = Observation.of(late_game, late_game.agent_selection)
    legal = obs.legal_actions().tolist()
    assert legal
    for index in legal[:: max(1, len(legal) // 20)]:
        o, r, c = decode_action(index)
        assert index == o * 400 + r * 20 + c and obs.action_grid[o, r, c] == 1
        assert obs.is_legal(index)
    legal_set = set(legal)
    illegal = next(i for i in range(NUM_ACTIONS) if i not in legal_set)
    for index in (illegal, -1, NUM_ACTIONS, float(legal[0]), str(legal[0])):
        assert not obs.is_legal(index)
    assert obs.is_legal(np.int32(legal[0]))


def test_decode_action_edges():
    assert decode_action(0) == (0, 0, 0)
    assert decode_action(NUM_ACTIONS - 1) == (90, 19, 19)
    assert (piece_of_action(0), piece_of_action(400), piece_of_action(NUM_ACTIONS - 1)) == ("I1", "I2", "I5")
    with pytest.raises(ValueError, match="outside 0..36399"):
        decode_action(NUM_ACTIONS)
    assert decode_action(np.uint16(401)) == (1, 0, 1)
    for action in (401.0, True, np.float32(401)):
        with pytest.raises(TypeError, match="action must be an int"):
            decode_action(action)
        with pytest.raises(TypeError, match="action must be an int"):
            piece_of_action(action)


def test_planes_channel_layout(late_game):
    obs = Observation.of(late_game, late_game.agent_selection)
    planes = obs.planes()
    assert planes.shape == (20, 20, 100) and planes.dtype == np.uint8 and planes.flags.writeable
    assert obs.cells is obs.observation  # the plane under the engine's name, not a copy
    for j in range(4):
        assert np.array_equal(planes[:, :, CHANNELS["cells"]][:, :, j], obs.cells[j])
        assert np.array_equal(planes[:, :, CHANNELS["corners"]][:, :, j], obs.corners[j])
        assert np.array_equal(planes[:, :, CHANNELS["blocked"]][:, :, j], obs.blocked[j])
        assert (planes[:, :, 96 + j] == obs.done[j]).all()
        for p in range(21):
            assert (planes[:, :, 12 + 21 * j + p] == obs.pieces[j, p]).all()
    # The late game has flags of both values in the constant planes.
    assert 0 < planes[0, 0, 96:].sum() < 4 and 0 < planes[0, 0, 12:96].sum() < 84


def test_native_planes_writer_refuses_bad_arrays(late_game):
    from tessly_rl._batch import write_planes

    obs = Observation.of(late_game, late_game.agent_selection)
    fields = [obs.observation, obs.corners, obs.blocked, obs.pieces, obs.done]
    read_only = np.zeros((20, 20, 100), np.uint8)
    read_only.setflags(write=False)
    cases = [
        (np.zeros((20, 20, 12), np.uint8), fields, "out must be a writable"),
        (np.zeros((20, 20, 100), np.int16), fields, "out must be a writable"),
        (read_only, fields, "out must be a writable"),
        (np.zeros((20, 20, 100), np.uint8), [obs.observation[:3], *fields[1:]], "cells must hold 1600"),
        (np.zeros((20, 20, 100), np.uint8), [*fields[:3], obs.pieces.astype(np.int32), obs.done], "pieces must hold"),
    ]
    for out, args, message in cases:
        before = out.copy()
        with pytest.raises(ValueError, match=message):
            write_planes(out, *args)
        assert np.array_equal(out, before)


def test_piece_tables_match_the_engine():
    # Every placement in random matches removes exactly the piece that the tables name
    # and covers that many new cells.
    seen = set()
    for seed in range(6):
        game, agent = PyTessly(), RandomAgent(seed)
        while not game.is_over:
            seat = game.agent_selection
            before = Observation.of(game, seat)
            action = agent(before)
            game.step(action)
            if action is None:
                continue
            after = Observation.of(game, seat)
            lost = np.flatnonzero(before.pieces[0] - after.pieces[0])
            assert lost.tolist() == [ACTION_PIECE[action]], PIECE_NAMES[ACTION_PIECE[action]]
            assert after.observation[0].sum() - before.observation[0].sum() == ACTION_SIZE[action]
            seen.add(decode_action(action)[0])
    assert len(seen) > 60  # most of the 91 orientations took part


def fd_render(game, capfd):
    capfd.readouterr()
    game.render()
    return capfd.readouterr().out


def test_board_text_is_what_the_game_prints(late_game, capfd):
    for game in (PyTessly(), late_game):
        text = board_text(game)
        assert fd_render(game, capfd) == text + "\n"
        assert len(text.encode()) == 4263 + 9 * int((board_owners(game) >= 0).sum())


def test_board_owners_and_rgb_are_in_the_absolute_frame():
    game = PyTessly()
    game.step(0)  # seat 0: the monomino on its corner (0, 0)
    game.step(0)  # seat 1: the same index in its frame is its corner (0, 19)
    owners = board_owners(game)
    assert owners[0, 0] == 0 and owners[0, 19] == 1 and (owners >= 0).sum() == 2

    cell = 10
    picture = board_rgb(game, cell_px=cell)
    assert picture.shape == (201, 201, 3) and picture.dtype == np.uint8
    centre = picture[cell // 2 :: cell, cell // 2 :: cell][:20, :20]
    palette = np.array((EMPTY_RGB, *SEAT_RGB), dtype=np.uint8)
    assert np.array_equal(centre, palette[owners + 1])
    # Away from the two pieces (rows 2 and below) the grid lines are plain.
    assert (picture[2 * cell :: cell, :] == GRID_RGB).all() and (picture[2 * cell :, ::cell] == GRID_RGB).all()
    assert np.array_equal(board_rgb(game, cell_px=np.int64(cell)), picture)
    for bad in (10.0, True):
        with pytest.raises(TypeError, match="cell_px must be an int"):
            board_rgb(game, cell_px=bad)


def test_save_png_round_trip(late_game, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    path = tmp_path / "board.png"
    save_png(late_game, path)
    with Image.open(path) as image:
        assert image.format == "PNG"
        assert np.array_equal(np.asarray(image.convert("RGB")), board_rgb(late_game))
