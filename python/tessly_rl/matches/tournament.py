"""Seeded matches between baseline agents, played one by one or in chunks.

Match i of a run with seed s always draws its agents' seeds from the same place
(``SeedSequence(s, spawn_key=(i,))``, the i-th child of ``SeedSequence(s)``), so a run
gives the same results whether its matches are played in one loop or split into chunks
across processes or machines.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .._tessly import PyTessly
from ..agents.baselines import play_match
from ..agents.registry import make_agent
from ..facts import NUM_AGENTS, REWARD_MODES


def match_seeds(seed: int, index: int) -> list[int]:
    """The seeds of the four agents of match `index` in a run with `seed`."""
    sequence = np.random.SeedSequence(seed, spawn_key=(index,))
    return [int(s) for s in sequence.generate_state(NUM_AGENTS)]


def play_seeded_match(names: Sequence[str], seed: int, index: int, game: Any = None) -> PyTessly:
    """Plays match `index` of the run with `seed` between the agents `names` (seats 0..3),
    on `game` (a new one by default, or say a recording game), and returns the game."""
    agents = [make_agent(name, agent_seed) for name, agent_seed in zip(names, match_seeds(seed, index), strict=True)]
    return play_match(agents, game)


def outcomes(game: PyTessly) -> list[list[float]]:
    """A finished game's outcome in every reward mode: (modes, seats)."""
    values = [game.outcome(mode) for mode in REWARD_MODES]
    if any(value is None for value in values):
        raise ValueError("The game is not over: it has no outcome yet")
    return [value for value in values if value is not None]


def play_chunk(names: Sequence[str], seed: int, start: int, stop: int) -> tuple[np.ndarray, bytes]:
    """Plays matches start..stop-1 of a run; returns their outcomes, shaped (matches, modes,
    seats), and the final state of the last one (`PyTessly.to_bytes`)."""
    if not 0 <= start < stop:
        raise ValueError(f"A chunk needs 0 <= start < stop, got {start}..{stop}")
    results = np.empty((stop - start, len(REWARD_MODES), NUM_AGENTS))
    game = PyTessly()
    for offset, index in enumerate(range(start, stop)):
        game = play_seeded_match(names, seed, index)
        results[offset] = outcomes(game)
    return results, game.to_bytes()
