"""The PettingZoo AEC environment: the PettingZoo test suites, full matches, snapshots
(pickle and copies), illegal actions and bad arguments."""

import contextlib
import copy
import io
import pickle
import warnings

import numpy as np
import pytest

pytest.importorskip("pettingzoo")

from pettingzoo.test import api_test, render_test, seed_test

import tessly_rl
from tessly_rl import PyTessly
from tessly_rl.board_text import narrow_board
from tessly_rl.outcome import exact_outcome
from tessly_rl.render import board_rgb, board_text

AGENTS = ["player_0", "player_1", "player_2", "player_3"]


def random_action(obs, rng):
    return int(rng.choice(np.flatnonzero(obs["action_mask"])))


def play(env, rng, steps=None):
    """Steps `env` with random legal actions (None for terminated agents) for `steps`
    steps or until every agent is gone."""
    count = 0
    while env.agents and count != steps:
        obs, _, terminated, truncated, _ = env.last()
        env.step(None if terminated or truncated else random_action(obs, rng))
        count += 1


def test_pettingzoo_api_test():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # any API warning is a failure
        api_test(tessly_rl.env(), num_cycles=1000)
        api_test(tessly_rl.raw_env(), num_cycles=1000)


def test_pettingzoo_seed_test():
    seed_test(tessly_rl.env, num_cycles=100)


def test_pettingzoo_render_test():
    render_test(tessly_rl.env)


@pytest.mark.parametrize("reward_mode", PyTessly.reward_modes)
def test_full_match(reward_mode):
    env = tessly_rl.env(reward_mode=reward_mode)
    env.reset(seed=1)
    game = env.unwrapped.game
    assert env.possible_agents == AGENTS
    rng = np.random.default_rng(7)
    finals = {}
    for agent in env.agent_iter():
        obs, reward, terminated, truncated, info = env.last()
        assert not truncated
        if terminated:
            # Everyone terminates together, once the game is over.
            assert game.is_over and all(env.terminations.values())
            finals[agent] = (reward, info)
            env.step(None)
            continue
        seat = AGENTS.index(agent)
        # Done seats are never selected: the mover can always move.
        assert not game.terminations[seat] and obs["action_mask"].any() and reward == 0
        assert obs["action_mask"].dtype == np.int8 and obs["observation"][:, :, 96].max() == 0
        env.step(random_action(obs, rng))
    assert env.agents == [] and set(finals) == set(AGENTS)
    outcome, scores = exact_outcome(game, reward_mode), game.scores
    for seat, agent in enumerate(AGENTS):
        reward, info = finals[agent]
        assert reward == outcome[seat] and info == {"score": scores[seat]}


def pickle_round_trip(env):
    return pickle.loads(pickle.dumps(env))


@pytest.mark.parametrize("snapshot", [pickle_round_trip, copy.deepcopy, copy.copy], ids=["pickle", "deepcopy", "copy"])
@pytest.mark.parametrize("make", [tessly_rl.env, tessly_rl.raw_env], ids=["env", "raw_env"])
def test_mid_game_snapshot(make, snapshot):
    env = make()
    env.reset()
    play(env, np.random.default_rng(3), steps=37)
    saved = env.unwrapped.game.to_bytes()
    clone = snapshot(env)

    assert clone.unwrapped.game is not env.unwrapped.game
    assert clone.unwrapped.game.to_bytes() == saved and clone.unwrapped.game.ply > 0
    assert clone.agent_selection == env.agent_selection
    for attr in ("agents", "rewards", "_cumulative_rewards", "terminations", "truncations", "infos"):
        assert getattr(clone.unwrapped, attr) == getattr(env.unwrapped, attr)

    # Playing the clone to the end leaves the original where it was, and the original
    # then plays the same match with the same moves.
    play(clone, np.random.default_rng(9))
    assert env.unwrapped.game.to_bytes() == saved and env.agents == AGENTS
    play(env, np.random.default_rng(9))
    assert env.unwrapped.game.to_bytes() == clone.unwrapped.game.to_bytes()
    assert env.unwrapped.game.is_over


def test_reset_restores_a_saved_state():
    source = tessly_rl.env()
    source.reset()
    play(source, np.random.default_rng(5), steps=20)
    state = source.unwrapped.game.to_bytes()

    env = tessly_rl.env()
    env.reset(options={"state": state})
    assert env.unwrapped.game.to_bytes() == state
    assert env.agent_selection == source.agent_selection
    assert np.array_equal(env.observe("player_2")["observation"], source.observe("player_2")["observation"])
    with pytest.raises(ValueError, match="Not a game state"):
        env.reset(options={"state": b"\x01" * 10})


def state_with_all_pieces_placed(seats):
    """Saved bytes of a new game in which `seats` hold no pieces any more (so are done)."""
    data = bytearray(PyTessly().to_bytes())
    for seat in seats:
        remaining = 1 + 69 * seat + 64
        data[remaining : remaining + 4] = bytes(4)
    return bytes(data)


def test_restored_done_seats_are_passed_and_a_finished_game_ends_at_once():
    env = tessly_rl.env()
    env.reset(options={"state": state_with_all_pieces_placed([0, 1])})  # seat 0 to move, but done
    assert env.agent_selection == "player_2" and not any(env.terminations.values())

    env.reset(options={"state": state_with_all_pieces_placed(range(4))})
    finals = {}
    for agent in env.agent_iter():
        _, reward, terminated, _, info = env.last()
        assert terminated
        finals[agent] = (reward, info["score"])
        env.step(None)
    assert finals == dict.fromkeys(AGENTS, (0.5, 15))  # four equal scores share the places


def test_illegal_action_in_the_raw_env_changes_nothing():
    env = tessly_rl.raw_env()
    env.reset()
    env.step(0)
    before = env.unwrapped.game.to_bytes()
    illegal = int(np.flatnonzero(env.observe("player_1")["action_mask"] == 0)[0])
    for action in (illegal, None):
        with pytest.raises(AssertionError, match="Invalid action"):
            env.step(action)
    assert env.unwrapped.game.to_bytes() == before and env.agent_selection == "player_1"
    assert env.rewards == dict.fromkeys(AGENTS, 0.0)


@pytest.mark.parametrize(("reward_mode", "penalty"), [("rank", -1.0), ("win_share", -1.0), ("score", -90.0)])
def test_illegal_action_in_the_wrapped_env_ends_the_match(reward_mode, penalty):
    env = tessly_rl.env(reward_mode=reward_mode)
    env.reset()
    env.step(0)
    obs, *_ = env.last()
    illegal = int(np.flatnonzero(obs["action_mask"] == 0)[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # PettingZoo warns about the illegal move
        env.step(illegal)
    rewards = {}
    for agent in env.agent_iter():
        _, reward, terminated, truncated, _ = env.last()
        assert terminated or truncated
        rewards[agent] = reward
        env.step(None)
    assert rewards == {"player_0": 0, "player_1": penalty, "player_2": 0, "player_3": 0}


def test_render_modes(capfd):
    env = tessly_rl.env(render_mode="ansi")
    env.reset()
    play(env, np.random.default_rng(2), steps=12)
    game = env.unwrapped.game
    assert env.render() == board_text(game)

    env = tessly_rl.env(render_mode="rgb_array")
    env.reset(options={"state": game.to_bytes()})
    assert np.array_equal(env.render(), board_rgb(game))

    # Human mode draws on reset and step, through sys.stdout, so a capture of it sees all;
    # a capture is no terminal, so it gets the lettered board.
    env = tessly_rl.env(render_mode="human")
    capfd.readouterr()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        env.reset(options={"state": game.to_bytes()})
        assert out.getvalue() == narrow_board(game) + "\n"
        assert env.render() is None
        env.step(random_action(env.last()[0], np.random.default_rng(0)))
    assert out.getvalue() == "".join(f"{narrow_board(g)}\n" for g in (game, game, env.unwrapped.game))
    assert capfd.readouterr().out == ""


def test_human_render_under_pettingzoos_stdout_capture():
    from pettingzoo.utils import CaptureStdoutWrapper

    env = CaptureStdoutWrapper(tessly_rl.raw_env(render_mode="human"))
    env.reset()
    assert env.render() == narrow_board(env.unwrapped.game) + "\n"


@pytest.mark.parametrize(
    ("call", "named"),
    [
        (lambda: tessly_rl.raw_env(reward_mode="Rank"), ["'score'", "'win_share'", "'rank'"]),
        (lambda: tessly_rl.env(reward_mode=""), ["'score'", "'win_share'", "'rank'"]),
        (lambda: tessly_rl.env(render_mode="rgb"), ["'ansi'", "'human'", "'rgb_array'"]),
        (lambda: tessly_rl.raw_env().observation_space("player_4"), AGENTS),
        (lambda: tessly_rl.raw_env().action_space(0), AGENTS),
        (lambda: tessly_rl.raw_env().observe("agent_0"), AGENTS),
    ],
    ids=["reward-mode", "reward-mode-wrapped", "render-mode", "observation-space", "action-space", "observe"],
)
def test_bad_arguments_name_the_accepted_values(call, named):
    with pytest.raises(ValueError) as error:
        call()
    for value in named:
        assert value.strip("'") in str(error.value)


def test_spaces_are_cached_per_agent():
    env = tessly_rl.raw_env()
    spaces = [env.observation_space(a) for a in AGENTS]
    assert all(env.observation_space(a) is s for a, s in zip(AGENTS, spaces))
    assert len({id(s) for s in spaces}) == 4
    assert spaces[0]["observation"].shape == (20, 20, 100) and spaces[0]["action_mask"].dtype == np.int8
    assert env.action_space("player_3").n == 36400
