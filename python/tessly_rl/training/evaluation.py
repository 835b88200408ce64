"""Seat-balanced strength of a batched policy against three native opponents, and the rated
evaluations of a training run against a fixed ladder (`LadderRating`).

Seat matters in this game (greedy agents' mean rank value by seat is about 0.61, 0.53,
0.45 and 0.39), so every figure here plays the same number of matches from each seat.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .._files import atomic_write
from ..agents.learned import OPENING_MOVES, choose_actions, own_moves
from ..envs.selfplay import SelfPlayBatch
from ..facts import NUM_AGENTS
from ..rating.arena import ArenaInterrupted
from ..rating.ladder import Anchors, check_ladder, measure_anchors, rate_against_ladder, rating_row, read_anchors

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


# A run's rated evaluations: each evaluation's weights, and the ladder's anchors, in its directory.
CHECKPOINTS_DIR = "checkpoints"
LADDER_NAME = "ladder.json"
# How long a rated evaluation waits for its next match before the run stops.
RATING_STALL_SECONDS = 300.0
# Bootstrap resamples of a rated evaluation's intervals.
RATING_BOOTSTRAP = 200


def checkpoint_name(index: int) -> str:
    """The weights of evaluation `index` of a run, relative to its directory."""
    return f"{CHECKPOINTS_DIR}/{index:04d}.npz"


class LadderRating:
    """The rated part of a run's evaluations: the learner's weights of each evaluation (saved
    as ``checkpoints/NNNN.npz`` beforehand) and those of its latest `checkpoints` earlier
    evaluations play `matches` matches against the ladder, on `workers` processes, and are
    fitted with the ladder's agents held at their anchors.

    The anchors are measured once per run, by `ladder_matches` matches of the ladder among
    itself at the first rated evaluation, and written to ``ladder.json``; a resumed run
    brings its checkpoint's (`resumed`, refused if its ladder is another), and a new run in
    a directory whose ``ladder.json`` has the same ladder and matches reuses that one."""

    def __init__(
        self,
        out: str,
        ladder: Sequence[str],
        *,
        ladder_matches: int,
        matches: int,
        checkpoints: int,
        seed: int,
        workers: int,
        resumed: Anchors | None = None,
    ) -> None:
        self.out = out
        self.ladder = check_ladder(ladder)
        if matches < 0 or matches % NUM_AGENTS:
            raise ValueError(f"rating_matches must be a multiple of {NUM_AGENTS}, 0 or more, got {matches}")
        if ladder_matches < 1 or checkpoints < 0:
            raise ValueError("ladder_matches must be at least 1, and rating_checkpoints 0 or more")
        self.ladder_matches = ladder_matches
        self.matches = matches
        self.checkpoints = checkpoints
        self.seed = seed
        self.workers = workers
        self.notes: list[str] = []
        if resumed is not None and resumed.ladder != self.ladder:
            raise ValueError(
                f"The run was rated against the ladder {','.join(resumed.ladder)}: resume it with --ladder "
                f"{','.join(resumed.ladder)}, or start a new run for another ladder"
            )
        self.anchors = resumed
        path = os.path.join(out, LADDER_NAME)
        if self.anchors is None and matches and os.path.isfile(path):
            with contextlib.suppress(ValueError):
                cached = read_anchors(path)
                if cached.ladder == self.ladder and cached.matches == ladder_matches:
                    self.anchors = cached
                    self.notes.append(f"the ladder's anchors from {path}, measured over {cached.matches} matches")

    def _measured_anchors(self) -> Anchors:
        if self.anchors is None:
            anchors = measure_anchors(
                self.ladder,
                self.ladder_matches,
                self.seed,
                workers=self.workers,
                bootstrap=RATING_BOOTSTRAP,
                stall_seconds=RATING_STALL_SECONDS,
            )
            atomic_write(os.path.join(self.out, LADDER_NAME), json.dumps(anchors.to_dict(), indent=1) + "\n")
            self.anchors = anchors
        return self.anchors

    def rate(self, index: int, history: Sequence[dict[str, Any]]) -> dict[str, Any]:
        """The log's rating fields of evaluation `index`, whose weights are saved, with the
        entries of the evaluations before it in `history`: the learner's rating and interval,
        its latest earlier checkpoints', and the ladder's anchors. With no rated matches,
        the rating is None."""
        if not self.matches:
            return {"rating": None}
        started = time.perf_counter()
        try:
            anchors = self._measured_anchors()
        except ArenaInterrupted:
            raise KeyboardInterrupt from None
        # The latest earlier weights still there, as many as get a block of matches each.
        earlier = [
            entry
            for entry in reversed(history)
            if isinstance(entry.get("checkpoint"), str) and os.path.isfile(os.path.join(self.out, entry["checkpoint"]))
        ][: min(self.checkpoints, self.matches // NUM_AGENTS - 1)]
        names = [checkpoint_name(index), *(str(entry["checkpoint"]) for entry in earlier)]
        agents = ["policy:" + os.path.abspath(os.path.join(self.out, name)) for name in names]
        try:
            ratings, _ = rate_against_ladder(
                agents,
                anchors,
                self.matches,
                self.seed * 10_007 + index,
                workers=self.workers,
                bootstrap=RATING_BOOTSTRAP,
                stall_seconds=RATING_STALL_SECONDS,
            )
        except ArenaInterrupted:
            raise KeyboardInterrupt from None
        return {
            "rating": rating_row(ratings, agents[0]),
            "checkpoint_ratings": [
                {"checkpoint": name, "minutes": entry.get("minutes"), **rating_row(ratings, agent)}
                for name, agent, entry in zip(names[1:], agents[1:], earlier)
            ],
            "ladder": {name: round(value, 1) for name, value in anchors.ratings.items()},
            "rating_seconds": round(time.perf_counter() - started, 2),
        }
