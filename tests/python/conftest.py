"""Helpers shared by the extension module's tests."""

import numpy as np
import pytest

from tessly_rl._tessly import PyTessly
from tessly_rl.turns import pass_done_seats


def pytest_configure(config):
    # The extras whose suites run the examples that need them (tests/python/test_examples.py).
    for extra in ("torch", "sb3", "rllib", "openspiel"):
        config.addinivalue_line("markers", f"{extra}: needs the {extra} extra; runs in that extra's suite")


def legal_actions(game, agent):
    """The action indices that agent's observation marks as legal."""
    return np.flatnonzero(np.frombuffer(game.observe(agent).action_mask, dtype=np.uint8))


def play_random(game, rng, plies=None):
    """Plays uniformly random legal actions, passing for done seats, until the game is
    over or `plies` placements have been made. Returns the game."""
    while not game.is_over and (plies is None or game.ply < plies):
        pass_done_seats(game)
        if not game.is_over:
            game.step(int(rng.choice(legal_actions(game, game.agent_selection))))
    return game


@pytest.fixture(scope="session")
def finished_games():
    """Three complete random matches, in fresh copies for each test."""
    games = [play_random(PyTessly(), np.random.default_rng(seed)) for seed in (1, 2, 3)]
    return lambda: [g.copy() for g in games]
