"""Ratings against a fixed ladder: agents rated on one scale over time.

A ladder is a few agents whose ratings are measured once, by a round of matches among
themselves (`measure_anchors`, mean 0), and then held at those values, the anchors. Other
agents (a learner's successive weights, say) are rated by matches against the ladder
(`ladder_schedule`, `rate_against_ladder`) and a fit in which only their own strengths move,
so that ratings measured at different times, from different matches, are on the one scale
the anchors fix. Every match of a rated agent has it and three ladder agents: a match of
ladder agents alone would tell nothing the anchors do not already say.
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..agents.registry import check_agent_name
from ..facts import NUM_AGENTS
from .arena import DEFAULT_STALL_SECONDS, MAX_MATCHES, Lineup, MatchResult, fit_results, play_arena, schedule
from .fit import Ratings

# The shipped agents from the weakest useful one to the strongest search: a learner from
# scratch starts below greedy, and a good one ends near mcts:100 or above.
DEFAULT_LADDER = ("greedy", "lookahead", "mcts:100", "mcts:1400", "learned")
ANCHORS_FORMAT = "tessly-rl ladder"
ANCHORS_VERSION = 1
# The ladder's stream of line-ups: a spawn key apart from the arena's schedule and the matches.
_LADDER_KEY = 2**32 + 1


def check_ladder(names: Sequence[str]) -> tuple[str, ...]:
    """The ladder's agent names, 2 or more different ones that `make_agent` can make;
    ValueError saying what is wrong otherwise."""
    ladder = tuple(names)
    if len(ladder) < 2:
        raise ValueError(f"A ladder needs at least 2 agents, got {len(ladder)}: {', '.join(ladder) or 'none'}")
    repeated = sorted({n for n in ladder if ladder.count(n) > 1})
    if repeated:
        raise ValueError(f"The ladder names {', '.join(repeated)} more than once")
    for name in ladder:
        check_agent_name(name, " in the ladder")
    return ladder


@dataclass(frozen=True)
class Anchors:
    """The ladder's ratings as measured once: Elo points with mean 0 (``ratings``), their
    95% intervals, and the matches and seed of the round that measured them."""

    ladder: tuple[str, ...]
    ratings: dict[str, float]
    low: dict[str, float]
    high: dict[str, float]
    matches: int
    seed: int

    def to_dict(self) -> dict[str, Any]:
        return {
            "format": ANCHORS_FORMAT,
            "version": ANCHORS_VERSION,
            "ladder": list(self.ladder),
            "matches": self.matches,
            "seed": self.seed,
            "agents": [
                {"agent": a, "rating": self.ratings[a], "low": self.low[a], "high": self.high[a]} for a in self.ladder
            ],
        }

    @classmethod
    def from_dict(cls, data: Any) -> Anchors:
        """Anchors read back from `to_dict`'s form; ValueError if it is not one."""
        if not isinstance(data, dict) or data.get("format") != ANCHORS_FORMAT or data.get("version") != ANCHORS_VERSION:
            raise ValueError(f"not the anchors of a ladder ({ANCHORS_FORMAT!r}, version {ANCHORS_VERSION})")
        try:
            ladder = tuple(str(a) for a in data["ladder"])
            rows = {str(row["agent"]): row for row in data["agents"]}
            anchors = cls(
                ladder,
                {a: float(rows[a]["rating"]) for a in ladder},
                {a: float(rows[a]["low"]) for a in ladder},
                {a: float(rows[a]["high"]) for a in ladder},
                int(data["matches"]),
                int(data["seed"]),
            )
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"incomplete anchors of a ladder: {error!r}") from None
        if not all(np.isfinite(list(anchors.ratings.values()))):
            raise ValueError("the anchors' ratings must be finite")
        return anchors


def read_anchors(path: str) -> Anchors:
    """The anchors saved at `path` (a ``ladder.json``); ValueError naming the file otherwise."""
    try:
        with open(path, encoding="utf-8") as file:
            return Anchors.from_dict(json.load(file))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, ValueError) as error:
        raise ValueError(f"Cannot read the ladder's anchors {path!r}: {error}") from None


def measure_anchors(
    ladder: Sequence[str],
    matches: int,
    seed: int,
    *,
    workers: int = 1,
    bootstrap: int = 200,
    stall_seconds: float = DEFAULT_STALL_SECONDS,
) -> Anchors:
    """The ladder's anchors: `matches` seat-balanced matches among its agents (the arena's
    `schedule`), fitted with mean 0."""
    ladder = check_ladder(ladder)
    results = play_arena(schedule(ladder, matches, seed), seed, workers=workers, stall_seconds=stall_seconds)
    fitted = fit_results(results, ladder, bootstrap=bootstrap, seed=seed)
    rating = fitted.rating
    low = fitted.low if fitted.low is not None else rating
    high = fitted.high if fitted.high is not None else rating
    return Anchors(
        ladder,
        {a: float(rating[i]) for i, a in enumerate(ladder)},
        {a: float(low[i]) for i, a in enumerate(ladder)},
        {a: float(high[i]) for i, a in enumerate(ladder)},
        matches,
        seed,
    )


def ladder_schedule(rated: Sequence[str], ladder: Sequence[str], matches: int, seed: int) -> list[Lineup]:
    """`matches` line-ups (a multiple of 4) of one rated agent and three ladder agents: in
    blocks of 4, the rated agents in turn (the first ones get a block more when the blocks
    do not divide evenly), each block one draw of three ladder agents (all different when
    the ladder has 3 or more) with the rated agent in each seat once and the three keeping
    their order in the other seats. So every rated agent holds every seat equally often,
    and so does every ladder agent against it, within each block."""
    rated, ladder = tuple(rated), tuple(ladder)
    if not rated or len(ladder) < 1:
        raise ValueError("A ladder schedule needs a rated agent and a ladder")
    if set(rated) & set(ladder) or len(set(rated)) != len(rated):
        raise ValueError("The rated agents must differ from each other and from the ladder's")
    if matches < 0 or matches % NUM_AGENTS or matches > MAX_MATCHES:
        raise ValueError(f"The number of matches must be a multiple of {NUM_AGENTS} in 0..{MAX_MATCHES}, got {matches}")
    rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(_LADDER_KEY,)))
    lineups: list[Lineup] = []
    for block in range(matches // NUM_AGENTS):
        agent = rated[block % len(rated)]
        if len(ladder) >= NUM_AGENTS - 1:
            picked = rng.choice(len(ladder), NUM_AGENTS - 1, replace=False)
        else:
            # Every ladder agent once, the seats left to agents drawn again.
            extra = rng.choice(len(ladder), NUM_AGENTS - 1 - len(ladder))
            picked = rng.permutation(np.concatenate([np.arange(len(ladder)), extra]))
        others = [ladder[int(k)] for k in picked]
        for seat in range(NUM_AGENTS):
            lineups.append(tuple(others[:seat] + [agent] + others[seat:]))
    return lineups


def rate_against_ladder(
    rated: Sequence[str],
    anchors: Anchors,
    matches: int,
    seed: int,
    *,
    workers: int = 1,
    bootstrap: int = 200,
    stall_seconds: float = DEFAULT_STALL_SECONDS,
) -> tuple[Ratings, list[MatchResult]]:
    """The ratings of the `rated` agents from `matches` matches against the ladder of
    `anchors` (`ladder_schedule`), its agents held at their anchors, and the results."""
    lineups = ladder_schedule(rated, anchors.ladder, matches, seed)
    results = play_arena(lineups, seed, workers=workers, stall_seconds=stall_seconds)
    return fit_against(results, rated, anchors, bootstrap=bootstrap, seed=seed), results


def fit_against(
    results: Sequence[MatchResult], rated: Sequence[str], anchors: Anchors, *, bootstrap: int = 200, seed: int = 0
) -> Ratings:
    """The ratings of the `rated` agents from `results`, the ladder held at its anchors."""
    fixed: Mapping[str, float] = anchors.ratings
    return fit_results(results, [*rated, *anchors.ladder], bootstrap=bootstrap, seed=seed, fixed=fixed)


def rating_row(ratings: Ratings, agent: str) -> dict[str, Any]:
    """One agent's rating as the logs keep it: Elo points, the 95% interval's ends (None
    without a bootstrap) and the matches it played in."""
    i = ratings.index(agent)
    low = None if ratings.low is None else round(float(ratings.low[i]), 1)
    high = None if ratings.high is None else round(float(ratings.high[i]), 1)
    return {"elo": round(float(ratings.rating[i]), 1), "low": low, "high": high, "matches": int(ratings.matches[i])}
