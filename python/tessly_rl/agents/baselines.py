"""Baseline and search agents, usable as opponents and as benchmarks, and a loop that
plays a match.

An agent is any callable that takes an `Observation` (in its own frame) and returns a
legal action index, or None when it has no legal action left (a done seat passes).
An agent that needs the whole game instead, as the search agents do, says so with a
class or instance attribute ``takes_game = True``: it is then called with the game itself
(a `PyTessly`, which it must not step) when its seat is to move, and returns an action
index in its seat's frame as the others do. `agent_action` makes either kind of call,
and `tessly_rl.turns.play_until` moves seats through their agents.
Agents that draw random numbers also have ``reset(seed)``, which the environments and
the command line call at the start of every match to make it reproducible.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .. import _batch
from .._tessly import PyTessly
from ..facts import ACTION_GRID_SHAPE, BOARD_SIZE, NUM_AGENTS
from ..observation import ACTION_SIZE, Observation
from ..turns import AgentFn, play_until
from ..turns import agent_action as agent_action  # where it was first defined
from .budget import budget_int, budget_milliseconds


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
# box starts from the agent's own corner, in the agent's frame (at most 38).
ACTION_REACH = np.tile(np.add.outer(np.arange(BOARD_SIZE), np.arange(BOARD_SIZE)).reshape(-1), ACTION_GRID_SHAPE[0])
ACTION_REACH.setflags(write=False)
# Reach weighs less than one cell of piece size in the greedy key: every reach is below it.
_REACH_SCALE = 64


def greedy_key(actions: np.ndarray) -> np.ndarray:
    """The greedy rule's rank of each action index (int64, higher is better): the piece's
    size first, then its reach (`ACTION_REACH`). The greedy agent, the trainer's greedy
    labels and RLlib's greedy module all choose among the actions of the highest key,
    ties at random."""
    key: np.ndarray = ACTION_SIZE[actions].astype(np.int64) * _REACH_SCALE + ACTION_REACH[actions]
    return key


class GreedyAgent(_SeededAgent):
    """Places the largest piece it can; among those, the placement whose bounding box starts
    farthest from its own corner (row + column in its frame); remaining ties at random."""

    name = "greedy"

    @staticmethod
    def best_actions(observation: Observation) -> np.ndarray:
        """Every action that the rule ranks first for `observation`'s seat, ascending (the
        ones a choice is drawn from); empty when the seat has no legal action."""
        return greedy_best(observation.legal_actions())

    def _choose(self, legal: np.ndarray) -> int:
        best = greedy_best(legal)
        return int(best[self.rng.integers(best.size)])


def greedy_best(legal: np.ndarray) -> np.ndarray:
    """The legal action indices of the highest `greedy_key` (the largest size, and among
    those the farthest reach), in the order given; empty when there are none."""
    if legal.size == 0:
        return legal
    key = greedy_key(legal)
    best: np.ndarray = legal[key == key.max()]
    return best


class _NativeAgent:
    """An agent that chooses through the native engine from the whole game: it is called
    with the game (``takes_game``), and draws each choice's seed from its own generator."""

    name = ""
    takes_game = True

    def __init__(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def reset(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def _budget(self) -> dict[str, Any]:
        return {}

    def __call__(self, game: PyTessly) -> int | None:
        if isinstance(game, Observation) or not hasattr(game, "to_bytes"):
            raise TypeError(
                f"{type(self).__name__} takes the game (takes_game = True), not {type(game).__name__}; "
                "call it with the PyTessly, or through agent_action"
            )
        seed = int(self.rng.integers(2**63))
        return _batch.choose(game.to_bytes(), self.name, seed=seed, **self._budget())

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class LookaheadAgent(_NativeAgent):
    """One ply of lookahead in native code: every legal placement is valued as 100 x the
    piece's size + the agent's attach corners after it - 2 x all opponents' attach corners
    after it; the best value wins, then the placement that starts farthest from the agent's
    own corner (as `GreedyAgent` measures it), then a random one."""

    name = "lookahead"


class MCTSAgent(_NativeAgent):
    """Four-player Monte Carlo tree search in native code: PUCT over the best placements by
    the lookahead's value (priors from a softmax of those values), random playouts, every
    seat's rank value backed up. ``simulations`` per move (by default about 70 ms a move
    on one core), on ``threads`` root-parallel trees; ``milliseconds`` also stops a search
    once that much time has passed (then the choice depends on the machine's speed). For
    a seed and a fixed simulation budget without a time limit, its choices are
    reproducible."""

    name = "mcts"

    def __init__(
        self,
        seed: int | None = None,
        simulations: int = _batch.DEFAULT_SIMULATIONS,
        threads: int = 1,
        milliseconds: float | None = None,
    ) -> None:
        super().__init__(seed)
        self.simulations = budget_int("simulations", simulations, _batch.MAX_SIMULATIONS)
        self.threads = budget_int("threads", threads, _batch.MAX_SEARCH_THREADS)
        self.milliseconds = None if milliseconds is None else budget_milliseconds(milliseconds)

    def _budget(self) -> dict[str, Any]:
        return {"simulations": self.simulations, "threads": self.threads, "milliseconds": self.milliseconds}

    def __repr__(self) -> str:
        return f"MCTSAgent(simulations={self.simulations}, threads={self.threads})"


Agent = RandomAgent | GreedyAgent | LookaheadAgent | MCTSAgent

# The baseline and search agents' classes by name; every agent name, these and the others,
# is in `registry`.
AGENTS: dict[str, type[Agent]] = {
    "random": RandomAgent,
    "greedy": GreedyAgent,
    "lookahead": LookaheadAgent,
    "mcts": MCTSAgent,
}


def play_match(agents: Sequence[AgentFn], game: PyTessly | None = None) -> PyTessly:
    """Plays `game` (a new one by default) to its end, agents[k] choosing for seat k, and
    returns it. Done seats pass without asking their agent; an illegal choice raises
    `IllegalActionError` (an AssertionError) with a note naming the agent."""
    if len(agents) != NUM_AGENTS:
        raise ValueError(f"A match needs {NUM_AGENTS} agents, got {len(agents)}")
    game = PyTessly() if game is None else game
    play_until(game, dict(enumerate(agents)))
    return game
