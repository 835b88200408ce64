"""The guided search as an agent: `GuidedAgent` plays one game at a time (called with the
game) or many at once (`act_batch`, the batched environments' opponent path), guided by
a network (the shipped one by default, or the weights at a path).

Agent names: ``guided`` (the shipped network, 64 simulations), ``guided:16`` or
``guided:simulations=16:threads=2``, and ``guided:PATH`` or ``guided:16:PATH`` for other
weights."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .._tessly import PyTessly
from .core import GuidedSearch, RolloutEvaluator
from .evaluators import NetworkEvaluator

GUIDED_NAME = "guided"
DEFAULT_GUIDED_SIMULATIONS = 64


class GuidedAgent:
    """Chooses by a guided search of `simulations` per move (Gumbel root) on `threads`,
    judged by `evaluator` (a `NetworkEvaluator` of the shipped weights unless given; any
    evaluator callable, or a `RolloutEvaluator`). `milliseconds` also ends a search once
    that much time has passed. Each move's search draws a seed from the agent's own
    generator, so a seed names the agent's play."""

    takes_game = True

    def __init__(
        self,
        seed: int | None = None,
        simulations: int = DEFAULT_GUIDED_SIMULATIONS,
        threads: int = 1,
        milliseconds: float | None = None,
        evaluator: Any = None,
        name: str = GUIDED_NAME,
    ) -> None:
        self.search = GuidedSearch(simulations, threads=threads)
        self.evaluator = NetworkEvaluator() if evaluator is None else evaluator
        self.milliseconds = milliseconds
        self.name = name
        self.reset(seed)

    def reset(self, seed: int | None = None) -> None:
        self._rng = np.random.default_rng(seed)

    def _seed(self) -> int:
        return int(self._rng.integers(0, 2**63))

    def __call__(self, game: PyTessly) -> int | None:
        out = self.search.run([game], self.evaluator, seed=self._seed(), milliseconds=self.milliseconds)
        action = int(out.action[0])
        return None if action < 0 else action

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray | None = None) -> np.ndarray:
        """The choices for the observers of compact observations (n, ...), in their frames."""
        out = self.search.run(observations, self.evaluator, seed=self._seed(), milliseconds=self.milliseconds)
        return out.action.copy()

    def __repr__(self) -> str:
        return f"GuidedAgent({self.name!r}, simulations={self.search.settings['simulations']})"


def guided_agent(
    seed: int | None = None,
    path: str | os.PathLike[str] | None = None,
    simulations: int = DEFAULT_GUIDED_SIMULATIONS,
    threads: int = 1,
    milliseconds: float | None = None,
) -> GuidedAgent:
    """The registry's factory: the network at `path` (the shipped one when None) guiding."""
    evaluator = NetworkEvaluator(path) if path is not None else NetworkEvaluator()
    name = GUIDED_NAME if path is None else f"{GUIDED_NAME}:{path}"
    return GuidedAgent(seed, simulations, threads, milliseconds, evaluator, name)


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
