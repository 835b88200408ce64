"""Network-guided search for four players, batched over many games.

`GuidedSearch` keeps one sparse tree per game (nodes hold only their legal placements)
and grows all of them in rounds: each round gathers one leaf from every tree and hands
the batch to an evaluator, any callable from a `LeafBatch` to ``(logits, values)``;
the tree work runs on native threads with the GIL released. The root chooses by
Gumbel-top-k with sequential halving (or PUCT), values are four-seat vectors, and each
search returns a `SearchOutput`: the action, the improved policy over the root's legal
actions (the training target), the visits and the root's values.

Evaluators: `NetworkEvaluator` (a trained network's `NumpyNet` forward pass), `TorchEvaluator`
in `tessly_rl.search.torch`, and `RolloutEvaluator` (the built-in lookahead priors and
playouts). The agent that plays by it is `tessly_rl.agents.guided.GuidedAgent`, by name
``guided``, ``guided:16``, ``guided:PATH``.
"""

from .core import Evaluator, GuidedSearch, LeafBatch, RolloutEvaluator, SearchOutput, complete_values
from .evaluators import NetworkEvaluator

__all__ = [
    "Evaluator",
    "GuidedSearch",
    "LeafBatch",
    "NetworkEvaluator",
    "RolloutEvaluator",
    "SearchOutput",
    "complete_values",
]
