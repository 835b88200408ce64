"""Seat-balanced strength of a batched policy against three native opponents.

Seat matters in this game (greedy agents' mean rank value by seat is about 0.61, 0.53,
0.45 and 0.39), so every figure here plays the same number of matches from each seat.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

from ..envs.selfplay import SelfPlayBatch
from ..facts import NUM_AGENTS

# (compact observations of n games, their (n, 36400) legal masks) -> (n,) action indices.
BatchedPolicy = Callable[[dict[str, np.ndarray], np.ndarray], np.ndarray]


def seat_balanced(
    choose: BatchedPolicy,
    matches: int = 200,
    *,
    opponent: str = "greedy",
    seed: int = 12345,
    threads: int = 1,
    opponent_simulations: int | None = None,
) -> dict[str, Any]:
    """Plays `matches` matches of `choose` against three native `opponent`s (a quarter of
    them from each seat, all at once in batches) and returns the mean rank value (1 first,
    0 last), its standard error and the mean by seat. ``opponent_simulations`` is the
    budget of "mcts" opponents."""
    if matches < NUM_AGENTS or matches % NUM_AGENTS:
        raise ValueError(f"matches must be a positive multiple of {NUM_AGENTS}, got {matches}")
    per_seat = matches // NUM_AGENTS
    batches = [
        SelfPlayBatch(
            per_seat,
            opponents={s: opponent for s in range(NUM_AGENTS) if s != seat},
            observation="compact",
            threads=threads,
            opponent_simulations=opponent_simulations,
        )
        for seat in range(NUM_AGENTS)
    ]
    states = [b.reset(seed=seed + seat) for seat, b in enumerate(batches)]
    results = np.full((NUM_AGENTS, per_seat), np.nan)
    while np.isnan(results).any():
        # One call of the policy for every game still in its first match, from all seats.
        live = [np.flatnonzero(np.isnan(results[seat])) for seat in range(NUM_AGENTS)]
        observations = [s.observation for s in states if isinstance(s.observation, dict)]
        obs = {
            key: np.concatenate([o[key][rows] for o, rows in zip(observations, live)])
            for key in ("board", "pieces", "done")
        }
        mask = np.concatenate([s.legal_action_mask[rows] for s, rows in zip(states, live)])
        chosen = np.asarray(choose(obs, mask))
        start = 0
        for seat, (batch, state, rows) in enumerate(zip(batches, states, live)):
            # Games past their first match go on (any legal move) but no longer count.
            actions = state.legal_action_mask.argmax(axis=1).astype(np.int64)
            actions[rows] = chosen[start : start + len(rows)]
            start += len(rows)
            state = batch.step(actions)
            states[seat] = state
            ended = rows[state.terminated[rows]]
            results[seat, ended] = state.rewards[ended, seat]
    flat = results.reshape(-1)
    return {
        "opponent": opponent,
        "matches": matches,
        "mean_rank": float(flat.mean()),
        "stderr": float(flat.std(ddof=1) / math.sqrt(flat.size)) if flat.size > 1 else 0.0,
        "by_seat": [round(float(v), 4) for v in results.mean(axis=1)],
    }
