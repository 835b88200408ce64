"""The guided search as an agent: `GuidedAgent` plays one game at a time (called with the
game) or many at once (`act_batch`, the batched environments' opponent path), guided by
a network (the shipped one by default, or the weights at a path).

Agent names: ``guided`` (the shipped network, 64 simulations), ``guided:16`` or
``guided:simulations=16:threads=2``, and ``guided:PATH`` or ``guided:16:PATH`` for other
weights. ``evaluator_depth=D`` has the network judge only the leaves at most D moves
below the root, and the native lookahead priors and playouts the rest, with
``max_children`` kept below the root: ``guided:1400:evaluator_depth=0:max_children=16``
runs the default MCTS's simulations with the network's priors at the root."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .._tessly import PyTessly
from ..facts import NUM_PIECES
from ..observation import Observation
from ..search import GuidedSearch, NetworkEvaluator, RolloutEvaluator, SearchOutput
from .learned import load_weights

GUIDED_NAME = "guided"
DEFAULT_GUIDED_SIMULATIONS = 64


# The agent's root rule: with the shipped network (whose value head estimates the mover's
# value only), PUCT measured far stronger than Gumbel's halving at small budgets (bench/
# bench_guided.py; docs/search.md).
AGENT_ROOT = "puct"
# And its leaves' values come from random playouts: with the shipped network's priors, 64
# simulations scored 0.513 against three mcts:100 so, and 0.350 on the network's values.
AGENT_PLAYOUT_MIX = 1.0


class GuidedAgent:
    """Chooses by a guided search of `simulations` per move (`root`, PUCT by default) on `threads`,
    judged by `evaluator` (a `NetworkEvaluator` of the shipped weights unless given; any
    evaluator callable, or a `RolloutEvaluator`), its values mixed with random playouts'
    by `playout_mix` (0 to 1; `GuidedSearch`'s). `milliseconds` also ends a search once
    that much time has passed. Each move's search draws a seed from the agent's own
    generator, so a seed names the agent's play; and its first `opening_moves` placements
    of a match are drawn from the mean of the search's improved policy and the prior instead of its choice, so that
    matches from different seeds are different games even where the search is
    deterministic (PUCT). `evaluator_depth` and `max_children` are `GuidedSearch`'s: the
    evaluator judges only the leaves at most that deep, and a node below the root keeps
    its best `max_children` actions (0: all)."""

    takes_game = True

    def __init__(
        self,
        seed: int | None = None,
        simulations: int = DEFAULT_GUIDED_SIMULATIONS,
        threads: int = 1,
        milliseconds: float | None = None,
        evaluator: Any = None,
        name: str = GUIDED_NAME,
        root: str = AGENT_ROOT,
        opening_moves: int = 2,
        playout_mix: float = AGENT_PLAYOUT_MIX,
        evaluator_depth: int | None = None,
        max_children: int = 0,
    ) -> None:
        self.search = GuidedSearch(
            simulations,
            threads=threads,
            root=root,
            playout_mix=playout_mix,
            evaluator_depth=evaluator_depth,
            max_children=max_children,
        )
        self.opening_moves = opening_moves
        self.evaluator = NetworkEvaluator() if evaluator is None else evaluator
        self.milliseconds = milliseconds
        self.name = name
        self.reset(seed)

    def reset(self, seed: int | None = None) -> None:
        self._rng = np.random.default_rng(seed)

    def _seed(self) -> int:
        return int(self._rng.integers(0, 2**63))

    def _choices(self, out: SearchOutput, placed: np.ndarray) -> np.ndarray:
        """The searches' choices, with openings drawn from the improved policy."""
        actions = out.action.copy()
        for g in (int(i) for i in np.flatnonzero((placed < self.opening_moves) & (actions >= 0))):
            legal, policy, _ = out.root(g)
            mixed = policy + out.prior[int(out.offsets[g]) : int(out.offsets[g + 1])]
            actions[g] = legal[int(self._rng.choice(legal.shape[0], p=mixed / mixed.sum()))]
        return actions

    def __call__(self, game: PyTessly) -> int | None:
        out = self.search.run([game], self.evaluator, seed=self._seed(), milliseconds=self.milliseconds)
        seat = int(out.mover[0])
        placed = np.array([0 if seat < 0 else NUM_PIECES - int(Observation(game.observe(seat)).pieces[0].sum())])
        action = int(self._choices(out, placed)[0])
        return None if action < 0 else action

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray | None = None) -> np.ndarray:
        """The choices for the observers of compact observations (n, ...), in their frames."""
        out = self.search.run(observations, self.evaluator, seed=self._seed(), milliseconds=self.milliseconds)
        placed = NUM_PIECES - np.asarray(observations["pieces"])[:, 0].sum(axis=1)
        return self._choices(out, placed)

    def __repr__(self) -> str:
        return f"GuidedAgent({self.name!r}, simulations={self.search.settings['simulations']})"


def guided_agent(
    seed: int | None = None,
    path: str | os.PathLike[str] | None = None,
    simulations: int = DEFAULT_GUIDED_SIMULATIONS,
    threads: int = 1,
    milliseconds: float | None = None,
    playout_mix: float = AGENT_PLAYOUT_MIX,
    evaluator_depth: int | None = None,
    max_children: int = 0,
) -> GuidedAgent:
    """The registry's factory: the network at `path` (the shipped one when None) guiding."""
    evaluator = NetworkEvaluator(load_weights(path)) if path is not None else NetworkEvaluator()
    name = GUIDED_NAME if path is None else f"{GUIDED_NAME}:{path}"
    return GuidedAgent(
        seed,
        simulations,
        threads,
        milliseconds,
        evaluator,
        name,
        playout_mix=playout_mix,
        evaluator_depth=evaluator_depth,
        max_children=max_children,
    )


_TEACHERS: dict[str, GuidedAgent] = {}


def guided_teacher(batch: Any, spec: Any, seed: int | None, budget: dict[str, Any]) -> np.ndarray:
    """The guided search's choice in every game of a `GameBatch` (-1 where a game is over),
    for the trainer's labels: the agent of `spec` with `budget` over its own, made once per
    name and budget and kept. The games do not move."""
    key = f"{spec.text}|{sorted(budget.items())}"
    agent = _TEACHERS.get(key)
    if agent is None:
        agent = _TEACHERS[key] = spec.entry.factory(None, spec.argument, **{**spec.budget, **budget})
    if seed is None:
        seed = agent._seed()
    out = agent.search.run(batch, agent.evaluator, seed=seed, milliseconds=agent.milliseconds)
    return out.action.copy()


def rollout_guided_agent(seed: int | None = None, **budget: Any) -> GuidedAgent:
    """The same search judged by the built-in lookahead priors and playouts."""
    return GuidedAgent(seed, evaluator=RolloutEvaluator(), name="guided-rollout", **budget)
