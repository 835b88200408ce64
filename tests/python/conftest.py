"""Helpers shared by the extension module's tests."""

import numpy as np
import pytest

from tessly_rl._tessly import PyTessly


def legal_actions(game, agent):
    """The action indices that agent's observation marks as legal."""
    return np.flatnonzero(np.frombuffer(game.observe(agent).action_mask, dtype=np.uint8))


def play_random(game, rng, plies=None):
    """Plays uniformly random legal actions, passing for done seats, until the game is
    over or `plies` placements have been made. Returns the game."""
    while not game.is_over and (plies is None or game.ply < plies):
        mover = game.agent_selection
        if game.terminations[mover]:
            game.step(None)
        else:
            game.step(int(rng.choice(legal_actions(game, mover))))
    return game


@pytest.fixture(scope="session")
def finished_games():
    """Three complete random matches, in fresh copies for each test."""
    games = [play_random(PyTessly(), np.random.default_rng(seed)) for seed in (1, 2, 3)]
    return lambda: [g.copy() for g in games]
