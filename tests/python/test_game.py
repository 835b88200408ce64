"""PyTessly's core: construction, step, reset, copies, properties and class attributes;
argument binding, conversion and borrow errors; scores, rewards and outcomes."""

import copy
import math

import numpy as np
import pytest

from tessly_rl._tessly import PyTessly

from conftest import legal_actions, play_random

FRESH_BYTES = PyTessly().to_bytes()


def test_fresh_game():
    g = PyTessly()
    assert g.agent_selection == 0
    assert g.ply == 0
    assert g.is_over is False
    assert g.terminations == [False, False, False, False]
    assert g.agents == [0, 1, 2, 3]
    assert g.scores == [-89, -89, -89, -89]
    assert g.rewards == [None, None, None, None]
    assert all(g.outcome(mode) is None for mode in PyTessly.reward_modes)


def test_class_attributes():
    assert PyTessly.num_actions == 36400 == math.prod(PyTessly.action_grid_shape)
    assert PyTessly.action_grid_shape == (91, 20, 20)
    assert PyTessly.reward_modes == ("score", "win_share", "rank")
    assert PyTessly.piece_names == (
        "I1", "I2", "V3", "I3", "T4", "O", "L4", "I4", "Z4", "F", "X",
        "P", "W", "Z5", "Y", "L5", "U", "T5", "V5", "N", "I5",
    )  # fmt: skip
    assert "num_actions" in vars(PyTessly)
    g = PyTessly()
    assert g.action_grid_shape is PyTessly.action_grid_shape
    assert g.piece_names is PyTessly.piece_names


def test_step_by_seat_frame():
    # Index 0 is the monomino on the mover's own start cell, whichever seat moves.
    g = PyTessly()
    for seat in range(4):
        assert g.agent_selection == seat
        g.step(0)
    assert g.ply == 4 and g.agent_selection == 0
    data = g.to_bytes()
    # Cells 0, 19, 418 and 399 in the four agents' images (bit c of byte 48 + c // 8).
    assert data[1 + 48] == 0x01
    assert data[70 + 50] == 0x08
    assert data[139 + 4] == 0x04
    assert data[208 + 1] == 0x80


def test_keyword_binding():
    g = PyTessly()
    g.step(action_idx=0)
    assert g.ply == 1
    assert g.observe(agent_idx=1).done == bytes(4)
    assert g.outcome(mode="rank") is None
    assert g.__deepcopy__(_memo={}).to_bytes() == g.to_bytes()
    h = PyTessly()
    h.__setstate__(state=g.to_bytes())
    assert PyTessly.from_bytes(data=h.to_bytes()).to_bytes() == g.to_bytes()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.step(), "PyTessly.step() missing 1 required positional argument: 'action_idx'"),
        (lambda g: g.step(1, 2), "PyTessly.step() takes 1 positional argument but 2 were given"),
        (lambda g: g.step(x=1), "PyTessly.step() got an unexpected keyword argument 'x'"),
        (lambda g: g.step(1, action_idx=1), "PyTessly.step() got multiple values for argument 'action_idx'"),
        (lambda g: g.step(0, y=1), "PyTessly.step() got an unexpected keyword argument 'y'"),
        (lambda g: g.observe(), "PyTessly.observe() missing 1 required positional argument: 'agent_idx'"),
        (lambda g: g.outcome("score", "rank"), "PyTessly.outcome() takes 1 positional argument but 2 were given"),
        (lambda g: g.__deepcopy__(), "PyTessly.__deepcopy__() missing 1 required positional argument: '_memo'"),
        (lambda g: g.__setstate__(data=b""), "PyTessly.__setstate__() got an unexpected keyword argument 'data'"),
        (lambda g: g.from_bytes(), "PyTessly.from_bytes() missing 1 required positional argument: 'data'"),
        (lambda g: g.reset(1), None),
        (lambda g: g.copy(x=1), None),
        (lambda g: g.to_bytes(b""), None),
        (lambda g: PyTessly(1), None),
        (lambda g: PyTessly(x=1), None),
    ],
)
def test_binding_errors(call, message):
    g = PyTessly()
    g.step(0)
    before = g.to_bytes()
    with pytest.raises(TypeError) as info:
        call(g)
    if message is not None:
        assert str(info.value) == message
    assert g.to_bytes() == before


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntWithIndex(int):
    def __index__(self):
        raise AssertionError("an int subclass is read directly, not through __index__")


@pytest.mark.parametrize("value", [np.int64(0), np.uint8(0), np.int32(0), Index(0), False, IntWithIndex(0)])
def test_integer_like_action_accepted(value):
    g = PyTessly()
    g.step(value)
    assert g.ply == 1


def test_true_is_one():
    g = PyTessly()
    g.step(0)
    # Seat 1 sees seat 0's used monomino at position 3; seat 0 at position 0.
    assert g.observe(True).pieces == g.observe(1).pieces != g.observe(0).pieces
    # Index 1, the monomino at (0, 1), misses seat 1's start cell: refused as a step, not
    # rejected as an argument.
    with pytest.raises(AssertionError):
        g.step(True)


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**64, OverflowError),
        (Index(-1), OverflowError),
        (np.int64(-5), OverflowError),
        ("3", TypeError),
        (3.0, TypeError),
        (b"\x00", TypeError),
        ([0], TypeError),
    ],
)
@pytest.mark.parametrize("method, param", [("step", "action_idx"), ("observe", "agent_idx")])
def test_conversion_errors_carry_note(method, param, value, error):
    g = PyTessly()
    g.step(0)
    before = g.to_bytes()
    with pytest.raises(error) as info:
        getattr(g, method)(value)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert g.to_bytes() == before


def test_conversion_keeps_interpreter_message():
    with pytest.raises(TypeError, match="'str' object cannot be interpreted as an integer"):
        PyTessly().step("3")
    with pytest.raises(OverflowError, match="negative"):
        PyTessly().step(-1)


def test_step_none_is_no_action():
    g = PyTessly()
    with pytest.raises(AssertionError) as info:
        g.step(None)
    assert str(info.value) == "Invalid action: Action index not available"
    assert g.agent_selection == 0
    assert g.to_bytes() == FRESH_BYTES


@pytest.mark.parametrize("index", [1, 419, 36400, 36399, 2**32 - 1, 400 * 13 + 21])
def test_illegal_steps_leave_game_unchanged(index):
    g = PyTessly()
    g.step(0)
    before = g.to_bytes()
    with pytest.raises(AssertionError) as info:
        g.step(index)
    assert not isinstance(info.value, ValueError)
    assert str(info.value) == "Invalid action: Action index not available"
    assert g.to_bytes() == before
    assert g.agent_selection == 1 and g.ply == 1


def test_second_use_of_a_kind_refused():
    g = PyTessly()
    g.step(0)
    for _ in range(3):
        g.step(None if g.terminations[g.agent_selection] else int(legal_actions(g, g.agent_selection)[0]))
    before = g.to_bytes()
    # Seat 0's corner is (1, 1); the monomino (orientation 0) there is its second I1.
    with pytest.raises(AssertionError):
        g.step(21)
    assert g.to_bytes() == before
    g.step(400 + 21)  # the horizontal domino on (1, 1)-(1, 2)
    assert g.ply == 5


class Reenter:
    """An __index__ that uses the game it is being converted for."""

    def __init__(self, game, use):
        self.game, self.use, self.error = game, use, None

    def __index__(self):
        try:
            self.use(self.game)
        except RuntimeError as e:
            self.error = str(e)
            raise
        return 0


@pytest.mark.parametrize(
    "method, param, inner, message",
    [
        ("step", "action_idx", lambda g: g.ply, "Already mutably borrowed"),
        ("step", "action_idx", lambda g: g.observe(0), "Already mutably borrowed"),
        ("step", "action_idx", lambda g: g.copy(), "Already mutably borrowed"),
        ("step", "action_idx", lambda g: g.step(None), "Already borrowed"),
        ("observe", "agent_idx", lambda g: g.step(0), "Already borrowed"),
        ("observe", "agent_idx", lambda g: g.reset(), "Already borrowed"),
        ("observe", "agent_idx", lambda g: g.__setstate__(FRESH_BYTES), "Already borrowed"),
    ],
)
def test_reentrant_borrow_refused(method, param, inner, message):
    g = PyTessly()
    reenter = Reenter(g, inner)
    with pytest.raises(RuntimeError) as info:
        getattr(g, method)(reenter)
    assert reenter.error == message
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]
    # Nothing changed, and the borrow was given back.
    assert g.to_bytes() == FRESH_BYTES
    g.step(0)
    assert g.ply == 1


def test_shared_borrows_coexist():
    # observe's conversion holds a shared borrow; reading properties inside it works.
    g = PyTessly()
    seen = []
    g.observe(Reenter(g, lambda h: seen.append((h.ply, h.to_bytes(), h.copy().ply))))
    assert seen == [(0, FRESH_BYTES, 0)]


@pytest.mark.parametrize("make_copy", [PyTessly.copy, copy.copy, copy.deepcopy, lambda g: g.__deepcopy__(None)])
def test_copies_are_independent(make_copy):
    g = play_random(PyTessly(), np.random.default_rng(7), plies=10)
    before = g.to_bytes()
    c = make_copy(g)
    assert type(c) is PyTessly and c is not g
    assert c.to_bytes() == before
    play_random(c, np.random.default_rng(8))
    assert c.is_over and c.to_bytes() != before
    assert g.to_bytes() == before
    g.step(int(legal_actions(g, g.agent_selection)[0]))
    assert g.ply == 11


def test_deepcopy_leaves_memo_alone():
    memo = {"x": 1}
    PyTessly().__deepcopy__(memo)
    assert memo == {"x": 1}
    pair = copy.deepcopy([g := PyTessly(), g])
    assert pair[0] is pair[1] and pair[0] is not g


def test_reset_restores_fresh_game(finished_games):
    for g in finished_games() + [play_random(PyTessly(), np.random.default_rng(4), plies=9)]:
        g.reset()
        assert g.to_bytes() == FRESH_BYTES
        assert g.terminations == [False] * 4 and g.ply == 0 and g.agent_selection == 0
        assert int(legal_actions(g, 0).size) == 58


def test_properties_return_new_lists():
    g = PyTessly()
    t = g.terminations
    t[0] = True
    assert g.terminations == [False] * 4
    assert g.agents is not g.agents
    assert g.scores is not g.scores
    assert type(g.is_over) is bool and type(g.ply) is int and type(g.agent_selection) is int


def test_finished_game_keeps_passing(finished_games):
    for g in finished_games():
        assert g.is_over and g.terminations == [True] * 4
        before = g.to_bytes()
        seats = []
        for action in (None, 0, 2**32 - 1, None, 5, None):
            seats.append(g.agent_selection)
            g.step(action)
        assert seats == [(seats[0] + i) % 4 for i in range(6)]
        assert g.to_bytes()[:-1] == before[:-1]


def test_done_seat_passes_with_anything():
    # A restored game in which only seat 0 is done: its stored corner is taken by seat 1.
    data = bytearray(FRESH_BYTES)
    data[70 + 48] = 0x01  # seat 1 covers cell 0
    g = PyTessly.from_bytes(bytes(data))
    assert g.terminations == [True, False, False, False]
    g.step(36400)
    assert g.agent_selection == 1 and g.ply == 0


# ----------------------------------------------------------------------------------------
# Scores, rewards and outcomes

SIZES = [1, 2, 3, 3, 4, 4, 4, 4, 4] + [5] * 12


def remaining_for(score):
    """A remaining mask whose pieces hold exactly -score cells (score < 0)."""
    mask, left = 0, -score
    for kind in range(20, -1, -1):
        if SIZES[kind] <= left:
            mask |= 1 << kind
            left -= SIZES[kind]
    assert left == 0
    return mask


def full_board_image():
    image = bytearray(64)
    for row in range(20):
        for col in range(20):
            c = 21 * row + col
            image[16 * (3 - c // 128) + (c % 128) // 8] |= 1 << (c % 8)
    return bytes(image)


def state_with_scores(scores):
    """Saved bytes of a finished game whose seats have these scores: seat 0 covers the
    whole board, which leaves no seat a corner to attach to."""
    data = bytearray(278)
    data[0] = 1
    data[1:65] = full_board_image()
    for seat, score in enumerate(scores):
        block = 1 + 69 * seat
        if score in (15, 20):
            remaining, last = 0, 1 if score == 20 else 101  # I1 last, or I5 last
        else:
            remaining, last = remaining_for(score), 0
        data[block + 64 : block + 68] = remaining.to_bytes(4, "little")
        data[block + 68] = last
    return bytes(data)


def test_scores_from_remaining_and_last_piece():
    g = PyTessly.from_bytes(state_with_scores([20, 15, -1, -5]))
    assert g.scores == [20, 15, -1, -5]
    assert g.rewards == [20, 15, -1, -5]
    # Only I1 left scores -1, only I5 left -5, as the masks used above say.
    assert remaining_for(-1) == 1 and remaining_for(-5) == 1 << 20


F32_2_3 = 0.6666666865348816
F32_1_3 = 0.3333333432674408


@pytest.mark.parametrize(
    "scores, win_share, rank",
    [
        ([20, -3, -10, -40], [1.0, 0.0, 0.0, 0.0], [1.0, F32_2_3, F32_1_3, 0.0]),
        ([-40, -10, 20, -3], [0.0, 0.0, 1.0, 0.0], [0.0, F32_1_3, 1.0, F32_2_3]),
        # (1 + 2/3) / 2 and (1/3 + 0) / 2, each step in single precision.
        (
            [15, 15, -5, -5],
            [0.5, 0.5, 0.0, 0.0],
            [0.8333333730697632, 0.8333333730697632, 0.1666666716337204, 0.1666666716337204],
        ),
        ([-5, -5, -5, -5], [0.25, 0.25, 0.25, 0.25], [0.5, 0.5, 0.5, 0.5]),
        ([15, -2, -2, -2], [1.0, 0.0, 0.0, 0.0], [1.0, F32_1_3, F32_1_3, F32_1_3]),
        ([-2, 15, -2, 20], [0.0, 0.0, 0.0, 1.0], [0.1666666716337204, F32_2_3, 0.1666666716337204, 1.0]),
    ],
)
def test_outcome_modes(scores, win_share, rank):
    g = PyTessly.from_bytes(state_with_scores(scores))
    assert g.is_over
    assert g.scores == scores
    assert g.outcome("score") == [float(s) for s in scores]
    assert g.outcome("win_share") == win_share
    assert g.outcome("rank") == rank
    assert all(type(v) is float for v in g.outcome("rank"))


def test_rewards_only_for_done_seats():
    # Seat 2 has placed everything and so is done; the others can still move.
    data = bytearray(FRESH_BYTES)
    data[139 + 64 : 139 + 68] = bytes(4)
    data[139 + 68] = 1
    g = PyTessly.from_bytes(bytes(data))
    assert g.terminations == [False, False, True, False]
    assert g.rewards == [None, None, 20, None]
    assert g.scores == [-89, -89, 20, -89]
    assert g.outcome("score") is None


@pytest.mark.parametrize("mode", ["", "Score", "ranked", "rank ", "win-share", "score\x00", "SCORE", "scor"])
def test_unknown_mode(mode, finished_games):
    for g in (PyTessly(), finished_games()[0]):
        before = g.to_bytes()
        with pytest.raises(ValueError) as info:
            g.outcome(mode)
        assert str(info.value) == "Unknown reward mode " + mode
        assert not hasattr(info.value, "__notes__")
        assert g.to_bytes() == before


@pytest.mark.parametrize(
    "mode, error", [(None, TypeError), (b"rank", TypeError), (1, TypeError), ("\udc80", UnicodeEncodeError)]
)
def test_mode_conversion_errors(mode, error):
    with pytest.raises(error) as info:
        PyTessly().outcome(mode)
    assert info.value.__notes__ == ["while processing 'mode'"]


def test_outcome_of_played_matches(finished_games):
    for g in finished_games():
        scores = g.scores
        assert g.rewards == scores
        assert g.outcome("score") == [float(s) for s in scores]
        best = max(scores)
        assert g.outcome("win_share") == [1 / scores.count(best) if s == best else 0.0 for s in scores]
