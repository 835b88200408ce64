"""The search budget of an agent (simulations, threads, milliseconds, and the guided
search's evaluator_depth and max_children), checked in one place
against the engine's own bounds (`_batch.MAX_SIMULATIONS`, `MAX_SEARCH_THREADS`,
`MAX_MILLISECONDS`) for every caller: the agents, the agent names, the batched
environments' opponents and teachers, and the RLlib baseline module."""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from .. import _batch
from ..facts import NUM_ACTIONS

# Every budget keyword, in the order an agent name's bare value fills them (the first one).
BUDGET_KEYWORDS = ("simulations", "threads", "milliseconds", "evaluator_depth", "max_children")


def budget_int(name: str, value: Any, maximum: int) -> int:
    """A search budget's integer, refused with ValueError unless an int in 1..maximum."""
    if isinstance(value, bool) or not isinstance(value, int | np.integer) or not 1 <= value <= maximum:
        raise ValueError(f"{name} must be an int in 1..{maximum}, got {value!r}")
    return int(value)


def _count(name: str, value: Any, maximum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int | np.integer) or not 0 <= value <= maximum:
        raise ValueError(f"{name} must be an int in 0..{maximum}, got {value!r}")
    return int(value)


def budget_milliseconds(value: Any) -> float:
    """A time limit in milliseconds, refused with ValueError unless a number in (0, MAX]."""
    if (
        isinstance(value, bool)
        or not isinstance(value, int | float | np.integer | np.floating)
        or not (math.isfinite(value) and 0 < value <= _batch.MAX_MILLISECONDS)
    ):
        raise ValueError(f"milliseconds must be None or a number in (0, {_batch.MAX_MILLISECONDS:g}], got {value!r}")
    return float(value)


def check_budget(budget: Mapping[str, Any], accepted: Iterable[str] = BUDGET_KEYWORDS, who: str = "") -> dict[str, Any]:
    """The budget with its values checked and normalised (ints, a float), None values left
    out (they mean the engine's default); ValueError for a keyword outside `accepted` (the
    ones `who`, an agent's name, takes) or a value outside the engine's bounds."""
    accepted = tuple(accepted)
    checked: dict[str, Any] = {}
    for key, value in budget.items():
        if key not in accepted:
            takes = ", ".join(accepted) if accepted else "none"
            raise ValueError(f"{who or 'this agent'} takes no budget {key!r} (its budget keywords: {takes})")
        if value is None:
            continue
        if key == "simulations":
            checked[key] = budget_int(key, value, _batch.MAX_SIMULATIONS)
        elif key == "threads":
            checked[key] = budget_int(key, value, _batch.MAX_SEARCH_THREADS)
        elif key == "milliseconds":
            checked[key] = budget_milliseconds(value)
        elif key == "evaluator_depth":
            checked[key] = _count(key, value, _batch.MAX_SIMULATIONS)
        elif key == "max_children":
            checked[key] = _count(key, value, NUM_ACTIONS)
        else:  # a keyword an entry accepts that no bound here knows
            raise ValueError(f"Unknown budget keyword {key!r}; accepted: {', '.join(BUDGET_KEYWORDS)}")
    return checked
