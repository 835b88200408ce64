"""The 278-byte saved form: to_bytes, from_bytes, __getstate__/__setstate__ and pickling."""

import copy
import pickle

import numpy as np
import pytest

from tessly_rl._tessly import PyTessly

from conftest import legal_actions, play_random

REFUSED = "Not a game state written by to_bytes() of this version"
FRESH = PyTessly().to_bytes()


def image_byte(cell):
    """(byte, bit) of a cell in a 64-byte cell image."""
    return 16 * (3 - cell // 128) + (cell % 128) // 8, cell % 8


def summary(game):
    return (game.to_bytes(), game.terminations, game.ply, game.agent_selection, game.scores)


def test_fresh_layout():
    assert len(FRESH) == 278 and FRESH[0] == 1 and FRESH[277] == 0
    for a in range(4):
        block = FRESH[1 + 69 * a : 70 + 69 * a]
        assert block == bytes(64) + b"\xff\xff\x1f\x00" + b"\x00"


def test_layout_after_one_placement():
    g = PyTessly()
    g.step(0)
    data = g.to_bytes()
    assert data[49] == 0x01
    assert data[65:69] == b"\xfe\xff\x1f\x00"
    assert data[69] == 1
    assert data[277] == 1
    changed = [i for i in range(278) if data[i] != FRESH[i]]
    assert changed == [49, 65, 69, 277]
    assert g.__getstate__() == data


def random_positions():
    rng = np.random.default_rng(21)
    games = []
    for seed in range(6):
        games.append(play_random(PyTessly(), np.random.default_rng(seed), plies=int(rng.integers(0, 60))))
    # A finished match: the restore must bring every done flag back.
    games.append(play_random(PyTessly(), np.random.default_rng(99)))
    return games


def test_round_trips(finished_games):
    for g in random_positions() + finished_games():
        data = g.to_bytes()
        for restored in (
            PyTessly.from_bytes(data),
            g.from_bytes(data),
            pickle.loads(pickle.dumps(g)),
            copy.deepcopy(g),
        ):
            assert restored is not g
            assert summary(restored) == summary(g)
        h = PyTessly()
        h.__setstate__(data)
        assert summary(h) == summary(g)
        # Play both on: they stay in step.
        rng_a, rng_b = np.random.default_rng(5), np.random.default_rng(5)
        play_random(g, rng_a, plies=g.ply + 6)
        play_random(h, rng_b, plies=h.ply + 6)
        assert summary(h) == summary(g)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_pickle_protocols(protocol, finished_games):
    for g in [PyTessly(), play_random(PyTessly(), np.random.default_rng(3), plies=17)] + finished_games():
        restored = pickle.loads(pickle.dumps(g, protocol=protocol))
        assert type(restored) is PyTessly
        assert summary(restored) == summary(g)


@pytest.mark.parametrize("protocol", [0, 1])
def test_pickle_old_protocols_refused(protocol):
    with pytest.raises(TypeError):
        pickle.dumps(PyTessly(), protocol=protocol)


def with_bytes(changes, base=FRESH):
    data = bytearray(base)
    for offset, value in changes.items():
        data[offset] = value
    return bytes(data)


def with_remaining(agent, value, base=FRESH):
    data = bytearray(base)
    data[65 + 69 * agent : 69 + 69 * agent] = value.to_bytes(4, "little")
    return bytes(data)


def with_cell_bit(agent, byte, bit, base=FRESH):
    data = bytearray(base)
    data[1 + 69 * agent + byte] |= 1 << bit
    return bytes(data)


REJECTED = {
    "empty": b"",
    "one byte": b"\x01",
    "length 277": FRESH[:-1],
    "length 279": FRESH + b"\x00",
    "version 0": with_bytes({0: 0}),
    "version 2": with_bytes({0: 2}),
    "seat 4": with_bytes({277: 4}),
    "seat 255": with_bytes({277: 255}),
    "guard cell 20 of agent 0": with_cell_bit(0, *image_byte(20)),
    "guard cell 419 of agent 3": with_cell_bit(3, *image_byte(419)),
    "image byte 5 of agent 1": with_cell_bit(1, 5, 0),
    "image byte 15 of agent 2": with_cell_bit(2, 15, 7),
    "upper bit of image byte 4": with_cell_bit(0, 4, 4),
    "top bit of image byte 4": with_cell_bit(3, 4, 7),
    "remaining 0x200000": with_remaining(0, 0x00200000),
    "remaining 0xFFFFFFFF of agent 3": with_remaining(3, 0xFFFFFFFF),
    "last piece 4": with_bytes({69: 4}),
    "last piece 102": with_bytes({69 + 69: 102}),
    "last piece 255": with_bytes({69 + 3 * 69: 255}),
    "last piece 8 of agent 2": with_bytes({69 + 2 * 69: 8}),
}


@pytest.mark.parametrize("data", REJECTED.values(), ids=REJECTED.keys())
def test_rejected(data):
    with pytest.raises(ValueError) as info:
        PyTessly.from_bytes(data)
    assert str(info.value) == REFUSED
    g = play_random(PyTessly(), np.random.default_rng(8), plies=5)
    before = summary(g)
    with pytest.raises(ValueError) as info:
        g.__setstate__(data)
    assert str(info.value) == REFUSED
    assert summary(g) == before
    g.step(int(legal_actions(g, g.agent_selection)[0]))  # the borrow was released


def test_rejected_type_even_when_bytes_would_do():
    for wrong in (bytearray(FRESH), memoryview(FRESH), list(FRESH), None, FRESH.hex()):
        with pytest.raises(TypeError) as info:
            PyTessly.from_bytes(wrong)
        assert info.value.__notes__ == ["while processing 'data'"]
        g = PyTessly()
        g.step(0)
        with pytest.raises(TypeError) as info:
            g.__setstate__(wrong)
        assert info.value.__notes__ == ["while processing 'state'"]
        assert g.ply == 1


def test_bytes_subclass_accepted():
    class Saved(bytes):
        pass

    g = PyTessly()
    g.step(0)
    assert PyTessly.from_bytes(Saved(g.to_bytes())).to_bytes() == g.to_bytes()


ACCEPTED = {
    "last piece 101": with_bytes({69: 101}),
    "last piece 0": FRESH,
    "remaining 0": with_remaining(1, 0),
    "remaining 0x1FFFFF": with_remaining(1, 0x1FFFFF),
    "shared cell": with_cell_bit(2, *image_byte(200), base=with_cell_bit(1, *image_byte(200))),
    "playable cells 418 and 399": with_cell_bit(0, *image_byte(418), base=with_cell_bit(0, *image_byte(399))),
    "seat 3": with_bytes({277: 3}),
}


@pytest.mark.parametrize("data", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted(data):
    g = PyTessly.from_bytes(data)
    assert g.to_bytes() == data
    h = PyTessly()
    h.__setstate__(data)
    assert h.to_bytes() == data


def test_placed_recounted_from_remaining():
    # Two kinds used by seat 1 (bits 0 and 20 clear): ply counts them though no cells are set.
    g = PyTessly.from_bytes(with_remaining(1, 0x1FFFFF & ~1 & ~(1 << 20)))
    assert g.ply == 2


def test_restored_agent_without_move_done_at_once():
    # Seat 0 is to move, but seat 1 covers its start cell: seat 0 is done before moving.
    data = with_cell_bit(1, *image_byte(0))
    g = PyTessly.from_bytes(data)
    assert g.agent_selection == 0
    assert g.terminations == [True, False, False, False]
    assert g.rewards == [-89, None, None, None]
    g.step(None)
    assert g.agent_selection == 1
    # An agent that has placed everything is done too.
    h = PyTessly.from_bytes(with_remaining(2, 0))
    assert h.terminations == [False, False, True, False]


def test_setstate_replaces_whole_game(finished_games):
    g = finished_games()[0]
    g.__setstate__(FRESH)
    assert summary(g) == summary(PyTessly())
