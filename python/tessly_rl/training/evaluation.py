"""Seat-balanced strength of a batched policy against three native opponents.

Seat matters in this game (greedy agents' mean rank value by seat is about 0.61, 0.53,
0.45 and 0.39), so every figure here plays the same number of matches from each seat.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

from ..agents.learned import OPENING_MOVES, choose_actions, own_moves
from ..envs.selfplay import SelfPlayBatch
from ..facts import NUM_AGENTS

# (compact observations of n games, their (n, 36400) legal masks) -> (n,) action indices.
BatchedPolicy = Callable[[dict[str, np.ndarray], np.ndarray], np.ndarray]


def seeded_network_policy(
    logits_of: Callable[[dict[str, np.ndarray]], np.ndarray], seed: int, opening_moves: int = OPENING_MOVES
) -> BatchedPolicy:
    """A network (`logits_of`: compact observations to (n, 36400) logits) as a batched
    policy that plays as a seeded network agent does: its first `opening_moves` own moves
    of every game drawn from the policy over the legal actions, its likeliest legal action
    after that, all from `seed` and different in every game. Without it, a deterministic
    network would play the same few games over and over against deterministic opponents."""
    rng = np.random.default_rng(seed)

    def policy(obs: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
        return choose_actions(logits_of(obs), mask, rng, own_moves(obs["pieces"]) < opening_moves)

    return policy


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
        masks = [s.legal_action_mask for s in states]
        assert all(m is not None for m in masks)  # the batches write the dense mask
        mask = np.concatenate([m[rows] for m, rows in zip(masks, live) if m is not None])
        chosen = np.asarray(choose(obs, mask))
        start = 0
        for seat, (batch, state, rows) in enumerate(zip(batches, states, live)):
            # Games past their first match go on (any legal move) but no longer count.
            assert state.legal_action_mask is not None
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
