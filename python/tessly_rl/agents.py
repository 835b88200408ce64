"""Baseline agents, usable as opponents and as benchmarks, and a loop that plays a match.

An agent is any callable that takes an `Observation` (in its own frame) and returns a
legal action index, or None when it has no legal action left (a done seat passes).
Agents that draw random numbers also have ``reset(seed)``, which the environments and
the command line call at the start of every match to make it reproducible.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np

from ._tessly import PyTessly
from .observation import ACTION_GRID_SHAPE, ACTION_SIZE, BOARD_SIZE, NUM_AGENTS, Observation
from .turns import pass_done_seats

# What an opponent or a match player is: an `Observation` in, an action index (or None) out.
Policy = Callable[[Observation], int | None]


class _SeededAgent:
    """What the baseline agents share: a seeded generator, ``reset(seed)``, and passing
    when there is no legal action; subclasses choose among the legal actions."""

    name = ""

    def __init__(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def reset(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def __call__(self, observation: Observation) -> int | None:
        legal = observation.legal_actions()
        if legal.size == 0:
            return None
        return int(self._choose(legal))

    def _choose(self, legal: np.ndarray) -> int:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class RandomAgent(_SeededAgent):
    """Picks uniformly at random among the legal actions."""

    name = "random"

    def _choose(self, legal: np.ndarray) -> int:
        return int(legal[self.rng.integers(legal.size)])


# Row + column of each action index's translation: how far the placed piece's bounding
# box starts from the agent's own corner, in the agent's frame.
_ACTION_REACH = np.tile(np.add.outer(np.arange(BOARD_SIZE), np.arange(BOARD_SIZE)).reshape(-1), ACTION_GRID_SHAPE[0])


class GreedyAgent(_SeededAgent):
    """Places the largest piece it can; among those, the placement whose bounding box starts
    farthest from its own corner (row + column in its frame); remaining ties at random."""

    name = "greedy"

    def _choose(self, legal: np.ndarray) -> int:
        sizes = ACTION_SIZE[legal]
        legal = legal[sizes == sizes.max()]
        reach = _ACTION_REACH[legal]
        legal = legal[reach == reach.max()]
        return int(legal[self.rng.integers(legal.size)])


AGENTS: dict[str, type[RandomAgent | GreedyAgent]] = {"random": RandomAgent, "greedy": GreedyAgent}

# Agents that play a trained network (numpy only, see `tessly_rl.learned`): the shipped
# "learned" one, and "policy:PATH" for the weights at PATH.
LEARNED_NAME = "learned"
POLICY_PREFIX = "policy:"


def agent_names_text(quoted: bool = False) -> str:
    """The accepted agent names, for messages and help texts."""
    names = [*AGENTS, LEARNED_NAME, POLICY_PREFIX + "PATH"]
    return ", ".join(repr(n) if quoted else n for n in names)


def is_agent_name(name: str) -> bool:
    """Whether `name` has the form of an agent name (a "policy:PATH" is only read when made)."""
    return name in AGENTS or name == LEARNED_NAME or (name.startswith(POLICY_PREFIX) and name != POLICY_PREFIX)


def check_agent_name(name: str) -> None:
    """Raises ValueError, saying why, unless `make_agent` can make `name`; the weights of a
    "policy:PATH" are read (and kept for the agents made later)."""
    if name not in AGENTS:
        make_agent(name)


def make_agent(name: str, seed: int | None = None) -> Policy:
    """An agent by name: "random", "greedy", "learned" (the shipped trained network) or
    "policy:PATH" (the network whose weights are at PATH, see `tessly_rl.learned`)."""
    if name == LEARNED_NAME or name.startswith(POLICY_PREFIX):
        from . import learned

        return learned.learned_agent(seed) if name == LEARNED_NAME else learned.policy_agent(name, seed)
    try:
        cls = AGENTS[name]
    except KeyError:
        raise ValueError(f"Unknown agent {name!r}; accepted: {agent_names_text(quoted=True)}") from None
    return cls(seed)


def play_match(agents: Sequence[Policy], game: PyTessly | None = None) -> PyTessly:
    """Plays `game` (a new one by default) to its end, agents[k] choosing for seat k, and
    returns it. Done seats pass without asking their agent."""
    if len(agents) != NUM_AGENTS:
        raise ValueError(f"A match needs {NUM_AGENTS} agents, got {len(agents)}")
    game = PyTessly() if game is None else game
    while not game.is_over:
        pass_done_seats(game)
        if game.is_over:
            break
        seat = game.agent_selection
        action = agents[seat](Observation(game.observe(seat)))
        try:
            game.step(action)
        except AssertionError as error:
            error.add_note(f"chosen by {agents[seat]!r} for seat {seat}: {action!r}")
            raise
    return game
