"""The agents, the turn loop (play_until, play_match) and IllegalActionError."""

import numpy as np
import pytest

from tessly_rl import (
    ACTION_SIZE,
    GreedyAgent,
    IllegalActionError,
    MCTSAgent,
    PyTessly,
    RandomAgent,
    SingleAgentEnv,
    _batch,
    make_agent,
    play_match,
    play_until,
    raw_env,
)
from tessly_rl.agents import AGENTS, agent_action
from tessly_rl.observation import Observation
from tessly_rl.record import RecordingGame
from tessly_rl.turns import pass_done_seats, step_or_raise


def seeded(names, seed):
    """Seeded agents; the search with a small budget, to keep whole matches quick."""
    return [
        MCTSAgent(seed + seat, simulations=12) if name == "mcts" else make_agent(name, seed + seat)
        for seat, name in enumerate(names)
    ]


@pytest.mark.parametrize("name", sorted(AGENTS))
def test_agents_finish_matches_with_legal_moves(name):
    game = play_match(seeded([name] * 4, 0))  # the engine refuses any illegal move
    assert game.is_over and game.ply > 20
    # A done seat has nothing to play: the agent passes.
    assert agent_action(seeded([name], 0)[0], game, 0) is None


@pytest.mark.parametrize("name", sorted(AGENTS))
def test_seeds_make_matches_reproducible(name):
    first = play_match(seeded([name] * 4, 3)).to_bytes()
    assert play_match(seeded([name] * 4, 3)).to_bytes() == first
    assert play_match(seeded([name] * 4, 4)).to_bytes() != first
    agents = seeded([name] * 4, 3)
    play_match(agents)
    for seat, agent in enumerate(agents):
        agent.reset(3 + seat)
    assert play_match(agents).to_bytes() == first


def test_greedy_takes_the_largest_piece_then_the_farthest_start():
    game, agent, checked = PyTessly(), GreedyAgent(1), 0
    while not game.is_over:
        seat = game.agent_selection
        obs = Observation.of(game, seat)
        action = agent(obs)
        if action is not None:
            legal = obs.legal_actions()
            sizes = ACTION_SIZE[legal]
            assert ACTION_SIZE[action] == sizes.max()
            largest = legal[sizes == sizes.max()]
            reach = [sum(divmod(int(a) % 400, 20)) for a in largest]
            assert sum(divmod(action % 400, 20)) == max(reach)
            checked += 1
        game.step(action)
    assert checked == game.ply


def test_greedy_outscores_random():
    scores = np.array([play_match(seeded(["greedy", "random", "greedy", "random"], 10 * m)).scores for m in range(8)])
    assert scores[:, [0, 2]].mean() > scores[:, [1, 3]].mean() + 10


def test_random_agent_covers_the_legal_actions():
    obs = Observation.of(PyTessly(), 0)
    agent = RandomAgent(0)
    picks = {agent(obs) for _ in range(2000)}
    assert picks == set(obs.legal_actions().tolist())


def test_errors():
    accepted = (
        "'random', 'greedy', 'lookahead', 'mcts', 'mcts:BUDGET', 'learned', 'policy:PATH', "
        "'guided', 'guided:BUDGET', 'guided:PATH'"
    )
    with pytest.raises(ValueError, match=f"accepted: {accepted}$"):
        make_agent("minimax")
    with pytest.raises(ValueError, match="needs 4 agents"):
        play_match(seeded(["random"] * 3, 0))


def random_position(until):
    """The first position at which `until(game)` holds in seeded random matches."""
    for seed in range(100):
        game, agent = PyTessly(), RandomAgent(seed)
        while not game.is_over:
            if until(game):
                return game
            pass_done_seats(game)
            game.step(agent(Observation.of(game, game.agent_selection)))
    raise LookupError("no such position")


def one_done_seat_to_move(game):
    return not game.is_over and sum(game.terminations) == 1 and game.terminations[game.agent_selection]


class Spy:
    """A random agent that records, for each time it is asked, whether its seat could move."""

    def __init__(self, seed):
        self.agent, self.asked = RandomAgent(seed), []

    def __call__(self, observation):
        self.asked.append(observation.legal_actions().size > 0)
        return self.agent(observation)


@pytest.mark.parametrize(
    "start, seats, ends",
    [
        # Seats with an agent, and where the loop stops, counted from the anchor seat: seat 0
        # of a new game, or the one seat out of moves of a game where it is to move.
        ("fresh", (0, 1, 2, 3), "over"),  # every seat has an agent: the whole match
        ("fresh", (0, 1, 3), 2),  # stops at the learner
        ("fresh", (2, 3), 0),  # a caller's seat is to move: nothing happens
        ("fresh", (), 0),
        ("done", (), 1),  # the done seat passes, with no agent
        ("done", (0,), 1),  # ... and its agent is not asked
        ("done", (0, 1, 2), 3),
        ("done", (1, 2, 3), "over"),  # the learner is done: the others play to the end
    ],
)
def test_play_until_stops_at_a_callers_seat_or_the_end(start, seats, ends):
    anchor, game = 0, PyTessly()
    if start == "done":
        game = random_position(one_done_seat_to_move)
        anchor = game.agent_selection
    seats = [(anchor + offset) % 4 for offset in seats]
    expected = ends if ends == "over" else (anchor + ends) % 4
    spies = {seat: Spy(seat) for seat in seats}
    recording = RecordingGame(game)
    plies = play_until(recording.as_game(), spies)
    assert plies == recording.record.plies  # every ply made, passes as None, in order
    assert ("over" if game.is_over else game.agent_selection) == expected
    if not game.is_over:
        assert not game.terminations[game.agent_selection] and game.agent_selection not in spies
    # Agents are asked only for their own seats, and only when those can move; every other
    # ply is a pass of a done seat.
    assert all(can_move for spy in spies.values() for can_move in spy.asked)
    asked = sorted(seat for seat, spy in spies.items() for _ in spy.asked)
    assert asked == sorted(seat for seat, action in plies if action is not None)


def test_pass_done_seats_is_play_until_without_agents():
    game = random_position(one_done_seat_to_move)
    copy = game.copy()
    assert pass_done_seats(game) == len(play_until(copy, {})) == 1
    assert game.to_bytes() == copy.to_bytes()


def test_pass_done_seats_steps_a_wrapped_game_through_its_wrapper():
    game = RecordingGame(random_position(one_done_seat_to_move))
    seat = game.agent_selection
    assert pass_done_seats(game) == 1
    assert game.record.plies == [(seat, None)]


def illegal_from_step_or_raise():
    game = PyTessly()
    game.step(0)
    before = game.to_bytes()
    with pytest.raises(IllegalActionError) as error:
        step_or_raise(game, 1)  # a monomino beside seat 1's corner, not on it
    assert game.to_bytes() == before
    return error.value, 1, 1


def illegal_from_play_match():
    with pytest.raises(IllegalActionError) as error:
        play_match([RandomAgent(0), lambda obs: 0, RandomAgent(1), RandomAgent(2)])
    return error.value, 1, 0


def illegal_from_an_opponent():
    env = SingleAgentEnv(lambda observation: None, seat=0)
    env.reset(seed=0)
    with pytest.raises(IllegalActionError) as error:
        env.step(0)
    return error.value, 1, None


def illegal_from_the_aec_env():
    env = raw_env()
    env.reset()
    env.step(0)
    with pytest.raises(IllegalActionError) as error:
        env.step(5)
    return error.value, 1, 5


@pytest.mark.parametrize(
    "make", [illegal_from_step_or_raise, illegal_from_play_match, illegal_from_an_opponent, illegal_from_the_aec_env]
)
def test_illegal_actions_raise_one_error_that_is_still_an_assertion(make):
    error, seat, action = make()
    assert isinstance(error, AssertionError)
    assert (error.seat, error.action) == (seat, action)
    assert str(error) == f"Invalid action {action!r} for seat {seat}: Action index not available"
    assert type(error.__cause__) is AssertionError  # the game's own refusal, chained
    if make is not illegal_from_step_or_raise and make is not illegal_from_the_aec_env:
        assert any(note.startswith("chosen by ") and f"for seat {seat}" in note for note in error.__notes__)


def test_native_greedy_chooses_among_greedy_agents_best_actions():
    # Positions from seeded random matches: every piece size, early and late, done seats.
    positions = checked = covered = 0
    for match in range(10):
        game, agent = PyTessly(), RandomAgent(match)
        while not game.is_over:
            pass_done_seats(game)
            if game.is_over:
                break
            observation = Observation.of(game, game.agent_selection)
            best = set(GreedyAgent.best_actions(observation).tolist())
            state = game.to_bytes()
            native = {_batch.choose(state, "greedy", seed=seed) for seed in range(24)}
            assert native <= best, (match, game.ply, sorted(native - best))
            if len(best) <= 3:
                # Ties are drawn from the same set: a few seeds reach every one of a few.
                assert native == best, (match, game.ply, sorted(best - native))
                covered += 1
            positions += 1
            checked += len(native)
            game.step(agent(observation))
    assert positions > 500 and covered > 100
    # A done seat has no best action, as the native policy has no choice.
    assert GreedyAgent.best_actions(Observation.of(game, 0)).size == 0
    assert _batch.choose(game.to_bytes(), "greedy", seed=0) is None
