"""The agents and play_match."""

import numpy as np
import pytest

from tessly_rl import ACTION_SIZE, GreedyAgent, MCTSAgent, PyTessly, RandomAgent, make_agent, play_match
from tessly_rl.agents import AGENTS, agent_action
from tessly_rl.observation import Observation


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
    accepted = "'random', 'greedy', 'lookahead', 'mcts', 'learned', 'policy:PATH'"
    with pytest.raises(ValueError, match=f"accepted: {accepted}$"):
        make_agent("minimax")
    with pytest.raises(ValueError, match="needs 4 agents"):
        play_match(seeded(["random"] * 3, 0))
    with pytest.raises(AssertionError, match="Invalid action") as error:
        play_match([RandomAgent(0), lambda obs: 0, RandomAgent(1), RandomAgent(2)])
    assert any("for seat 1" in note for note in error.value.__notes__)
