"""SingleAgentEnv: Gymnasium's checker, full matches, seeding, illegal actions, opponents."""

import contextlib
import io
import warnings

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")

from gymnasium.utils.env_checker import check_env

import tessly_rl
from tessly_rl import GYMNASIUM_ID, Observation, PyTessly, RandomAgent, SingleAgentEnv
from tessly_rl.board_text import narrow_board
from tessly_rl.outcome import exact_outcome

# A state 57 plies into a random match, seat 1 to move: whatever the greedy opponents in
# seats 1, 2 and 0 play, the match is over before seat 3 moves again.
ENDS_BEFORE_SEAT_3_MOVES = bytes.fromhex(
    "0100000000000000000000000000000000000000000000000000000000000000000cc010003000000200800100200000"
    "068779226f71441008f682c0a018d69981382410004d0000000000000000000000000000000040000000000000000000"
    "000000000000002403384400790c0071001e1800010000060c8086816f270040030027002006a8160200654114000e07"
    "0000000000000000000000202a803519d0a201d10a2064018cac000000000000000000000000c00600b2010000000000"
    "000000000000000000000030a414005f0880cb000000000000000000000000000c005c00400c00a80200cd00403200e8"
    "e0004002006800001b005c00806200200000000000000000000000000000060090e014000201"
)


def legal_choice(env, rng):
    return int(rng.choice(np.flatnonzero(env.action_masks())))


def run_match(env, seed, learner_seed):
    """Plays a whole episode with random legal learner moves; returns the trajectory."""
    rng = np.random.default_rng(learner_seed)
    obs, info = env.reset(seed=seed)
    trajectory = [(obs, info["seat"])]
    while True:
        obs, reward, terminated, truncated, info = env.step(legal_choice(env, rng))
        assert not truncated
        trajectory.append((obs, reward))
        if terminated:
            return trajectory, info


def test_gymnasium_check_env():
    env = gymnasium.make(GYMNASIUM_ID)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the checker reports problems as warnings
        check_env(env.unwrapped)  # made through the registry, so its EnvSpec lets it try every render mode


@pytest.mark.parametrize("reward_mode", PyTessly.reward_modes)
def test_full_match(reward_mode):
    env = SingleAgentEnv(reward_mode=reward_mode)
    rng = np.random.default_rng(0)
    obs, info = env.reset(seed=4)
    seat = info["seat"]
    game = env.game
    while True:
        # The learner only ever sees its own turns, with moves left.
        assert game.agent_selection == seat and not game.terminations[seat]
        assert np.array_equal(obs, Observation.of(game, seat).planes())
        assert np.array_equal(env.action_masks(), info["action_mask"].astype(bool)) and env.action_masks().any()
        obs, reward, terminated, truncated, info = env.step(legal_choice(env, rng))
        assert not truncated
        if terminated:
            break
        assert reward == 0.0
    assert game.is_over and reward == exact_outcome(game, reward_mode)[seat]
    assert info["scores"] == game.scores and "illegal_action" not in info


def test_seeded_reset_reproduces_the_match_and_draws_the_seat():
    a, b = SingleAgentEnv(), SingleAgentEnv()
    first, info_a = run_match(a, seed=11, learner_seed=5)
    second, info_b = run_match(b, seed=11, learner_seed=5)
    assert len(first) == len(second) and info_a["scores"] == info_b["scores"]
    for (obs_a, x), (obs_b, y) in zip(first, second):
        assert np.array_equal(obs_a, obs_b) and x == y

    seats = {SingleAgentEnv(seat=None).reset(seed=s)[1]["seat"] for s in range(16)}
    assert seats == {0, 1, 2, 3}
    assert SingleAgentEnv(seat=2).reset(seed=3)[1]["seat"] == 2
    assert a.reset(seed=0, options={"seat": 3})[1]["seat"] == 3


@pytest.mark.parametrize(
    "action", ["illegal", 36400, -1, 2.5, None], ids=["mask-0", "too-big", "negative", "float", "none"]
)
@pytest.mark.parametrize(("reward_mode", "penalty"), [("rank", -1.0), ("score", -90.0)])
def test_illegal_action_ends_the_episode(action, reward_mode, penalty):
    env = SingleAgentEnv(reward_mode=reward_mode, seat=1)
    env.reset(seed=0)
    if action == "illegal":
        action = int(np.flatnonzero(~env.action_masks())[0])
    before = env.game.to_bytes()
    _, reward, terminated, truncated, info = env.step(action)
    assert (reward, terminated, truncated, info["illegal_action"]) == (penalty, True, False, True)
    assert env.game.to_bytes() == before
    # Stepping on after the end stays terminal without a reward.
    assert env.step(0)[1:4] == (0.0, True, False)


def test_custom_opponents_see_their_own_frame():
    seen = []

    def first_legal(observation):
        seen.append(observation)
        legal = observation.legal_actions()
        return int(legal[0]) if legal.size else None

    env = SingleAgentEnv(first_legal, seat=0, illegal_reward=-5.0)
    env.reset(seed=0)
    assert len(seen) == 0  # seat 0 moves first
    env.step(0)  # the monomino on the learner's corner
    assert len(seen) == 3
    # Opponent i (seat i + 1) is observer 0 of its own observation; the learner is at
    # relative position j = 3 - i, its monomino on that position's start cell.
    starts = [(0, 0), (0, 19), (19, 19), (19, 0)]
    for i, obs in enumerate(seen):
        j = 3 - i
        assert obs.observation[0].sum() == 0 and obs.observation[j].sum() == 1
        assert obs.observation[(j, *starts[j])] == 1
    assert env.step(0)[1] == -5.0  # index 0 is taken now: illegal


def test_an_opponent_returning_an_illegal_move_is_reported():
    env = SingleAgentEnv(lambda observation: None, seat=0)
    env.reset(seed=0)
    with pytest.raises(AssertionError, match="Invalid action") as error:
        env.step(0)
    assert any("seat 1" in note for note in error.value.__notes__)


def test_opponents_are_reseeded_from_the_env():
    opponents = [RandomAgent(), RandomAgent(), RandomAgent()]
    env = SingleAgentEnv(opponents, seat=3)
    first = env.reset(seed=8)[0]
    again = env.reset(seed=8)[0]
    other = env.reset(seed=9)[0]
    assert np.array_equal(first, again) and not np.array_equal(first, other)


def test_restored_state():
    game = PyTessly()
    for action in (0, 0, 0):
        game.step(action)
    env = SingleAgentEnv(seat=3)
    obs, _ = env.reset(options={"state": game.to_bytes()})
    assert env.game.ply == 3 and np.array_equal(obs, Observation.of(game, 3).planes())

    # A state in which the learner has nothing left to play is refused; the env keeps
    # the game it had.
    done = bytearray(game.to_bytes())
    done[1 + 64 : 1 + 68] = bytes(4)  # seat 0 holds no pieces any more
    with pytest.raises(ValueError, match="seat 0 has no legal move"):
        env.reset(options={"state": bytes(done), "seat": 0})
    assert env.game.ply == 3 and env.seat == 3


def test_state_ending_before_the_learner_moves_is_refused(tmp_path):
    env = SingleAgentEnv(seat=1, record_dir=tmp_path)
    env.reset(seed=0)
    before = env.game.to_bytes(), env.action_masks().copy()
    assert not PyTessly.from_bytes(ENDS_BEFORE_SEAT_3_MOVES).terminations[3]
    for seed in range(3):
        with pytest.raises(ValueError, match="ends before the learner.s seat 3 moves"):
            env.reset(seed=seed, options={"state": ENDS_BEFORE_SEAT_3_MOVES, "seat": 3})
        assert env.seat == 1 and env.game.to_bytes() == before[0]
        assert np.array_equal(env.action_masks(), before[1])
        assert list(tmp_path.iterdir()) == []  # and no record of the refused match
    # The env goes on with the match it had.
    _, reward, terminated, _, info = env.step(int(np.flatnonzero(before[1])[0]))
    assert "illegal_action" not in info and env.game.ply > 1


@pytest.mark.parametrize(
    ("kwargs", "named"),
    [
        ({"reward_mode": "ranks"}, ["score", "win_share", "rank"]),
        ({"render_mode": "text"}, ["ansi", "human", "rgb_array"]),
        ({"seat": 4}, ["0", "1", "2", "3"]),
    ],
)
def test_bad_arguments_name_the_accepted_values(kwargs, named):
    with pytest.raises(ValueError) as error:
        SingleAgentEnv(**kwargs)
    assert all(value in str(error.value) for value in named)


def test_human_render_goes_through_sys_stdout(capfd):
    env = SingleAgentEnv(render_mode="human", seat=2)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        env.reset(seed=0)  # draws after the opponents' moves, as it does after each step
        assert out.getvalue() == narrow_board(env.game) + "\n"
        env.step(int(np.flatnonzero(env.action_masks())[0]))
        assert out.getvalue().endswith("\n" + narrow_board(env.game) + "\n")
    assert capfd.readouterr().out == ""


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    ("environ", "coloured"),
    [({"TERM": "xterm"}, True), ({"TERM": "xterm", "NO_COLOR": "1"}, False), ({"TERM": "dumb"}, False)],
)
def test_human_render_on_a_terminal_follows_no_color_and_dumb_terms(monkeypatch, environ, coloured):
    monkeypatch.delenv("NO_COLOR", raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    env = SingleAgentEnv(render_mode="human", seat=2)  # seats 0 and 1 have placed pieces
    with contextlib.redirect_stdout(Terminal()) as out:
        env.reset(seed=0)
    expected = tessly_rl.render.board_text(env.game) if coloured else narrow_board(env.game)
    assert out.getvalue() == expected + "\n"
    assert ("\x1b[" in out.getvalue()) == coloured


def test_step_before_reset_raises_like_the_vector_env():
    env = SingleAgentEnv(seat=0)
    with pytest.raises(RuntimeError, match=r"Call reset\(\) before step\(\)"):
        env.step(0)
    with pytest.raises(RuntimeError, match=r"Call reset\(\) before step\(\)"):
        tessly_rl.VectorEnv(1).step(np.zeros(1, np.int64))
    env.reset(seed=0)
    assert env.step(int(np.flatnonzero(env.action_masks())[0]))[0].shape == (20, 20, 100)


@pytest.mark.parametrize("seat", [1.0, True, np.float64(2), "1", np.bool_(True)])
def test_seats_must_be_integers(seat):
    with pytest.raises(TypeError, match="seat must be an int"):
        SingleAgentEnv(seat=seat)
    env = SingleAgentEnv(seat=0)
    env.reset(seed=0)
    with pytest.raises(TypeError, match="seat must be an int"):
        env.reset(seed=0, options={"seat": seat})
    assert env.seat == 0


def test_numpy_integer_seats_are_plain_ints():
    env = SingleAgentEnv(seat=np.int64(2))
    _, info = env.reset(seed=0)
    assert type(env.seat) is int and info["seat"] == 2
    _, info = env.reset(seed=0, options={"seat": np.uint8(3)})
    assert type(info["seat"]) is int and info["seat"] == 3


def test_registered_with_gymnasium():
    env = gymnasium.make(GYMNASIUM_ID, reward_mode="score", render_mode="ansi")
    assert isinstance(env.unwrapped, tessly_rl.SingleAgentEnv)
    env.reset(seed=0)
    assert env.render() == tessly_rl.render.board_text(env.unwrapped.game)


def test_action_masks_are_writable_copies_reached_through_wrappers():
    env = gymnasium.make(GYMNASIUM_ID, seat=0)
    _, info = env.reset(seed=0)
    masks = env.get_wrapper_attr("action_masks")()
    assert masks.dtype == np.bool_ and masks.shape == (36400,) and masks.flags.writeable
    assert np.array_equal(masks, env.unwrapped.action_masks()) and np.array_equal(masks, info["action_mask"])
    masks[:] = False  # the caller's own copy: the env's mask stays as it was
    assert env.unwrapped.action_masks().sum() == info["action_mask"].sum() > 0
