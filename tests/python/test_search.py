"""The native search policies from Python: the lookahead against a slow reading of its
evaluation, the search agents' legality, reproducibility and budgets, agents that take
the game, and the teachers' labels of the batched environments."""

import re

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from tessly_rl import (
    GreedyAgent,
    LookaheadAgent,
    MCTSAgent,
    Observation,
    PyTessly,
    RandomAgent,
    SelfPlayBatch,
    SingleAgentEnv,
    VectorEnv,
    _batch,
    pass_done_seats,
    play_match,
)
from tessly_rl.observation import ACTION_SIZE


def random_legal(masks, rng):
    return np.array([rng.choice(legal) if (legal := np.flatnonzero(row)).size else 0 for row in masks])


def slow_lookahead_values(game: PyTessly) -> dict[int, tuple[int, int]]:
    """Every legal action of the mover valued the slow way: copy the game, place, then 100 x
    the piece's size + the mover's attach corners - 2 x all opponents' attach corners, and
    between equal values the reach (row + column of the action's cell in the mover's frame)."""
    seat = game.agent_selection
    values = {}
    for action in Observation.of(game, seat).legal_actions():
        after = game.copy()
        after.step(int(action))
        corners = Observation.of(after, seat).corners.reshape(4, -1).sum(axis=1).astype(int)
        value = 100 * int(ACTION_SIZE[action]) + corners[0] - 2 * corners[1:].sum()
        values[int(action)] = (int(value), sum(divmod(int(action) % 400, 20)))
    return values


def test_lookahead_teacher_picks_in_the_best_set_of_the_slow_reading():
    n, rng = 6, np.random.default_rng(5)
    batch = SelfPlayBatch(n, threads=2)
    state = batch.reset(seed=2)
    checked = 0
    for step in range(60):
        if step % 12 == 5:
            chosen = batch.teacher_actions("lookahead", seed=step)
            for i, data in enumerate(batch.states()):
                values = slow_lookahead_values(PyTessly.from_bytes(data))
                best = max(values.values())
                assert values[int(chosen[i])] == best, f"game {i} at step {step}"
                checked += 1
        state = batch.step(random_legal(state.legal_action_mask, rng))
    assert checked == 5 * n


@pytest.mark.parametrize(
    ("name", "budget"), [("random", {}), ("greedy", {}), ("lookahead", {}), ("mcts", {"simulations": 6})]
)
def test_teacher_actions_are_legal_and_leave_seeded_trajectories_alone(name, budget):
    def run(with_teacher: bool) -> list[list[bytes]]:
        env = VectorEnv(
            5, opponents=("lookahead", "greedy", "random"), threads=2, autoreset_mode=AutoresetMode.DISABLED
        )
        env.reset(seed=11)
        rng = np.random.default_rng(0)
        seen = []
        for _ in range(30):
            masks = env.action_masks()
            if with_teacher:
                labels = env.teacher_actions(name, **budget)
                assert labels.shape == (5,) and labels.dtype == np.int64
                for i, label in enumerate(labels):
                    live = masks[i].any()
                    assert (label == -1) == (not live)
                    assert not live or masks[i, label]
            env.step(random_legal(masks, rng))
            seen.append(env.states())
        return seen

    assert run(True) == run(False)


def test_teacher_actions_are_seeded_and_refuse_unknown_names():
    env = VectorEnv(8, threads=3)
    env.reset(seed=4)
    first = env.teacher_actions("random", seed=9)
    np.testing.assert_array_equal(first, env.teacher_actions("random", seed=9))
    # Without a seed, a stream restarted by reset(seed=...).
    env.reset(seed=4)
    unseeded = env.teacher_actions("random")
    env.reset(seed=4)
    np.testing.assert_array_equal(unseeded, env.teacher_actions("random"))
    with pytest.raises(ValueError, match="'random', 'greedy', 'lookahead', 'mcts'"):
        env.teacher_actions("best")
    for simulations in (0, -3, float("nan"), 2.0, True, 10**30):
        with pytest.raises(ValueError, match="simulations must be an int in 1.."):
            env.teacher_actions("mcts", simulations=simulations)
    with pytest.raises(ValueError, match="'greedy' takes no budget 'simulations'"):
        env.teacher_actions("greedy", simulations=5)
    with pytest.raises(RuntimeError, match="reset"):
        SelfPlayBatch(2).teacher_actions("greedy")


def play_random(plies, seed):
    game, rng = PyTessly(), np.random.default_rng(seed)
    for _ in range(plies):
        pass_done_seats(game)
        game.step(int(rng.choice(Observation.of(game, game.agent_selection).legal_actions())))
    pass_done_seats(game)
    return game


@pytest.mark.parametrize("plies", [0, 9, 26, 41])
def test_lookahead_agent_and_the_observed_position_pick_in_the_best_set(plies):
    game = play_random(plies, plies)
    values = slow_lookahead_values(game)
    best = max(values.values())
    assert values[LookaheadAgent(plies)(game)] == best
    # The same position read back from the mover's planes alone.
    planes = Observation.of(game, game.agent_selection).planes()
    assert values[_batch.choose_observed(planes, "lookahead", seed=plies)] == best


def test_mcts_agent_is_legal_reproducible_and_passes_when_done():
    game = play_random(30, 1)
    legal = set(Observation.of(game, game.agent_selection).legal_actions().tolist())
    for simulations in (1, 30):
        first = [MCTSAgent(7, simulations=simulations, threads=threads)(game) for threads in (1, 2)]
        assert set(first) <= legal
        assert [MCTSAgent(7, simulations=simulations, threads=threads)(game) for threads in (1, 2)] == first
    agent = MCTSAgent(3, simulations=20)
    moves = [agent(game) for _ in range(3)]
    agent.reset(3)
    assert [agent(game) for _ in range(3)] == moves
    assert MCTSAgent(0, simulations=20, milliseconds=5.0)(game) in legal
    # Whole matches between two searching seats and two baselines, then a done seat passes.
    final = play_match([MCTSAgent(1, simulations=8), GreedyAgent(2), LookaheadAgent(3), MCTSAgent(4, simulations=8)])
    assert final.is_over
    assert MCTSAgent(0, simulations=5)(final) is None and LookaheadAgent(0)(final) is None


@pytest.mark.parametrize(
    ("budget", "message"),
    [
        ({"simulations": 0}, "simulations must be an int in 1..10000000, got 0"),
        ({"simulations": -4}, "simulations must be an int in 1..10000000, got -4"),
        ({"simulations": float("nan")}, "simulations must be an int in 1..10000000, got nan"),
        ({"simulations": 10.0}, "simulations must be an int"),
        ({"simulations": True}, "simulations must be an int"),
        ({"simulations": 10**12}, "simulations must be an int in 1..10000000"),
        ({"threads": 0}, "threads must be an int in 1..256, got 0"),
        ({"threads": 100_000}, "threads must be an int in 1..256, got 100000"),
        ({"milliseconds": float("nan")}, "milliseconds must be None or a number in"),
        ({"milliseconds": -1.0}, "milliseconds must be None or a number in"),
        ({"milliseconds": 0}, "milliseconds must be None or a number in"),
    ],
)
def test_bad_budgets_are_refused(budget, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        MCTSAgent(0, **budget)
    state = PyTessly().to_bytes()
    with pytest.raises(ValueError, match=re.escape(message.split(",")[0])):
        _batch.choose(state, "mcts", **budget)
    with pytest.raises(ValueError, match="budget of 'mcts' only"):
        _batch.choose(state, "lookahead", **budget)


def test_agents_that_take_the_game_and_callables_share_a_match():
    seen = []

    class Recorder:
        takes_game = True

        def __call__(self, game):
            seen.append(game.ply)
            return LookaheadAgent(0)(game)

    final = play_match([Recorder(), GreedyAgent(1), lambda obs: GreedyAgent(2)(obs), RandomAgent(3)])
    assert final.is_over and len(seen) >= 10 and seen == sorted(seen)
    with pytest.raises(TypeError, match="LookaheadAgent takes the game"):
        LookaheadAgent()(Observation.of(final, 0))


def test_search_opponents_in_the_batch_are_seeded_whatever_the_threads():
    def run(threads):
        env = VectorEnv(
            3,
            opponents=("mcts", "lookahead", "mcts"),
            opponent_simulations=4,
            threads=threads,
            autoreset_mode=AutoresetMode.DISABLED,
        )
        env.reset(seed=8)
        rng, ended = np.random.default_rng(1), np.zeros(3, bool)
        while not ended.all():
            _, _, terminated, _, infos = env.step(random_legal(env.action_masks(), rng))
            assert not infos["illegal_action"].any()
            ended |= terminated
        return env.states()

    assert run(1) == run(3)
    with pytest.raises(ValueError, match="simulations must be an int in 1.."):
        SelfPlayBatch(2, opponents={1: "mcts"}, opponent_simulations=0)


def test_search_agents_as_opponents_of_the_single_agent_env():
    env = SingleAgentEnv(opponents=[LookaheadAgent(), MCTSAgent(simulations=4), GreedyAgent()])
    env.reset(seed=5)
    rng, terminated = np.random.default_rng(0), False
    while not terminated:
        _, _, terminated, _, info = env.step(int(rng.choice(np.flatnonzero(env.action_masks()))))
    assert env.game.is_over
