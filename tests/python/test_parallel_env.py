"""The PettingZoo parallel environment, the global state of both PettingZoo environments,
and the exact final values of the reward modes."""

import itertools
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

pytest.importorskip("pettingzoo")

from pettingzoo.test import parallel_api_test

import tessly_rl
from tessly_rl import IllegalActionError, PyTessly
from tessly_rl.envs.global_state import GLOBAL_STATE_SIZE, split_global_state
from tessly_rl.outcome import exact_outcome, exact_values

AGENTS = ["player_0", "player_1", "player_2", "player_3"]


def test_pettingzoo_parallel_api_test():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # any API warning is a failure
        parallel_api_test(tessly_rl.parallel_env(), num_cycles=1000)


@pytest.mark.parametrize("reward_mode", PyTessly.reward_modes)
def test_a_match_moves_only_the_mover_and_equals_the_aec_match(reward_mode):
    env = tessly_rl.parallel_env(reward_mode=reward_mode)
    aec = tessly_rl.raw_env(reward_mode=reward_mode)
    obs, infos = env.reset(seed=0)
    aec.reset(seed=0)
    assert env.agents == AGENTS and set(obs) == set(infos) == set(AGENTS)
    rng = np.random.default_rng(3)
    while env.agents:
        mover = env.mover
        assert mover == aec.agent_selection
        for agent in env.agents:
            mask = obs[agent]["action_mask"]
            # Only the mover has a choice; every view is the agent's own.
            assert mask.any() == (agent == mover)
            np.testing.assert_array_equal(obs[agent]["observation"], aec.observe(agent)["observation"])
        action = int(rng.choice(np.flatnonzero(obs[mover]["action_mask"])))
        # The others' actions are ignored, whatever they are: here illegal ones.
        actions = {agent: action if agent == mover else 36399 for agent in env.agents}
        obs, rewards, terminations, truncations, infos = env.step(actions)
        aec.step(action)
        assert set(rewards) == set(terminations) == set(truncations) == set(infos) == set(AGENTS)
        assert not any(truncations.values())
        if env.agents:
            assert rewards == dict.fromkeys(AGENTS, 0.0) and not any(terminations.values())
    assert all(terminations.values()) and aec.game.to_bytes() == env.game.to_bytes()
    assert rewards == {agent: aec.rewards[agent] for agent in AGENTS}
    assert [rewards[a] for a in AGENTS] == exact_outcome(env.game, reward_mode)
    assert [infos[a]["score"] for a in AGENTS] == env.game.scores
    with pytest.raises(RuntimeError, match="reset"):
        env.step(dict.fromkeys(AGENTS, 0))


def test_a_refused_step_changes_nothing():
    env = tessly_rl.parallel_env()
    obs, _ = env.reset()
    before = env.game.to_bytes()
    mover = env.mover
    illegal = int(np.flatnonzero(obs[mover]["action_mask"] == 0)[0])
    with pytest.raises(IllegalActionError):
        env.step({mover: illegal})
    with pytest.raises(ValueError, match="player_0, the agent to move"):
        env.step({agent: 0 for agent in AGENTS if agent != mover})
    assert env.game.to_bytes() == before and env.agents == AGENTS and env.mover == mover


def test_reset_from_a_saved_game_and_from_a_finished_one(finished_games):
    game = PyTessly()
    game.step(0)
    env = tessly_rl.parallel_env()
    obs, _ = env.reset(options={"state": game.to_bytes()})
    assert env.mover == "player_1" and obs["player_1"]["action_mask"].any()
    obs, infos = env.reset(options={"state": finished_games()[0].to_bytes()})
    assert env.agents == [] and obs == {} and infos == {}


def positions(seed):
    """Games at random positions, from the start to the end of a random match."""
    rng = np.random.default_rng(seed)
    game, seen = PyTessly(), []
    while not game.is_over:
        tessly_rl.pass_done_seats(game)
        if game.is_over:
            break
        if rng.random() < 0.15:
            seen.append(game.copy())
        game.step(int(rng.choice(tessly_rl.Observation.of(game, game.agent_selection).legal_actions())))
    return [*seen, game]


@pytest.mark.parametrize("make", [tessly_rl.raw_env, tessly_rl.env, tessly_rl.parallel_env])
def test_state_is_the_whole_board_in_absolute_seats(make):
    env = make()
    env.reset()
    assert env.state_space.shape == (GLOBAL_STATE_SIZE,) and env.state_space.dtype == np.uint8
    for game in positions(seed=11):
        env.reset(options={"state": game.to_bytes()})
        state = env.state()
        assert env.state_space.contains(state)
        cells, pieces, done = split_global_state(state)
        for seat in range(4):
            # Every seat's view, turned back to the absolute board (seat k's frame is the
            # board turned k quarter turns counter-clockwise), tells the same.
            seen = tessly_rl.Observation.of(game, seat)
            for j in range(4):
                absolute = np.rot90(seen.observation[j], -seat)
                np.testing.assert_array_equal(cells[(seat + j) % 4], absolute)
            np.testing.assert_array_equal(pieces[seat], seen.pieces[0])
            assert done[seat] == game.terminations[seat]
        # The cells placed so far are the pieces no longer held.
        held = pieces.astype(int) @ np.array(tessly_rl.PIECE_SIZES)
        assert (cells.reshape(4, -1).sum(axis=1) == 89 - held).all()
    with pytest.raises(ValueError, match="1688"):
        split_global_state(np.zeros(5, np.uint8))


def rank_value(scores, seat):
    """The exact "rank" value of a seat: the places' values (1, 2/3, 1/3, 0) shared among
    the tied seats."""
    higher = sum(other > scores[seat] for other in scores)
    tied = scores.count(scores[seat])
    return Fraction(sum(3 - higher - j for j in range(tied)), 3 * tied)


def single_precision_rank(scores, seat):
    """The engine's own sum, in single precision, in the order it forms it."""
    higher = sum(other > scores[seat] for other in scores)
    tied = scores.count(scores[seat])
    total = np.float32(-0.0)
    for j in range(tied):
        total = np.float32(total + np.float32(3 - higher - j) / np.float32(3))
    return float(total / np.float32(tied))


def test_final_values_are_the_exact_fractions_and_ranks_add_up_to_two():
    # Every pattern of ties of four scores.
    for scores in itertools.product(range(4), repeat=4):
        scores = list(scores)
        values = exact_values([single_precision_rank(scores, seat) for seat in range(4)])
        assert values == [float(rank_value(scores, seat)) for seat in range(4)], scores
        # Added exactly (3.12's sum() compensates, 3.11's does not): the nearest doubles of
        # fractions that add up to 2.
        assert math.fsum(values) == 2.0
        best = scores.count(max(scores))
        win_share = exact_values([float(np.float32(1) / np.float32(best)) if s == max(scores) else 0.0 for s in scores])
        assert win_share == [1 / best if s == max(scores) else 0.0 for s in scores]
    assert exact_values([-33.0, 15.0, 20.0]) == [-33.0, 15.0, 20.0]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_pettingzoo_envs_final_rewards_are_exact(seed):
    rng = np.random.default_rng(seed)
    aec = tessly_rl.env()
    aec.reset()
    played, finals = [], {}
    for agent in aec.agent_iter():
        obs, reward, terminated, _, _ = aec.last()
        if terminated:
            finals[agent] = reward
        action = None if terminated else int(rng.choice(np.flatnonzero(obs["action_mask"])))
        played += [action] * (action is not None)
        aec.step(action)
    game = aec.unwrapped.game
    expected = [float(rank_value(game.scores, seat)) for seat in range(4)]
    assert [finals[a] for a in AGENTS] == expected and math.fsum(expected) == 2.0

    # The same match through the parallel env.
    env = tessly_rl.parallel_env()
    env.reset()
    for action in played:
        _, rewards, *_ = env.step({env.mover: action})
    assert env.agents == [] and [rewards[a] for a in AGENTS] == expected
