"""Plackett–Luce ratings from four-player finishing orders, fitted in numpy.

The model: agent i has a strength exp(theta_i). A match's finishing order is drawn place by
place, first place first: each next place goes to one of the seats still unplaced with
probability proportional to its agent's strength. The same agent may hold several seats of
one match; its seats are separate entrants with the same strength, so a match where it
meets itself tells its order with itself too (a win and a loss, which adds nothing).

Ties. Seats whose values (the engine's rank values, or scores: higher is better) are equal
share their places. Such a match counts as every finishing order consistent with it (the
tied seats in each of their orders) with equal weight, 1/k! for k tied seats, which is how
the engine's rank values treat a tie too (tied seats average their places' values).

Prior. Every agent is credited with one virtual win and one virtual loss (`prior` of each)
against a virtual agent of log-strength 0. This keeps the ratings of an agent that won or
lost every match finite and makes the maximum unique; with hundreds of matches it moves a
rating by only a few points.

The fit maximises the log-likelihood plus the prior by Newton's method (the objective is
strictly concave), for many resamples of the matches at once when it bootstraps.

Ratings are reported on the Elo scale, 400 / ln(10) points per unit of log-strength: a
difference of d points means the stronger agent finishes ahead of the other with probability
1 / (1 + 10 ** (-d / 400)), in any match the two are in, whoever the other seats are (a
property of the model). They are anchored so that their mean is 0, or with an anchor agent
at 0, or by holding some agents at given ratings (`fixed`: a ladder measured once, so that
fits of other agents against it share its scale). The intervals are percentiles of the
ratings refitted on matches resampled with replacement (seeded), anchored the same way.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..facts import NUM_AGENTS

# Elo points per unit of natural log-strength.
ELO_PER_NEPER = 400.0 / math.log(10.0)

# The places' values, first to last, as the engine's rank mode gives them.
PLACE_VALUES = np.array([1.0, 2.0 / 3.0, 1.0 / 3.0, 0.0])

# The elements a Newton step of the bootstrap works on at once (resamples x orders x 16):
# replicates are fitted in groups of at most this size, so memory stays near 100 MB.
_CHUNK_ELEMENTS = 1 << 22
_MAX_ITERATIONS = 100
_TOLERANCE = 1e-9


def _tie_patterns() -> dict[tuple[bool, ...], np.ndarray]:
    """For every pattern of ties between neighbours of a sorted match (place j tied with
    place j + 1), the orders of places consistent with it: (orders, 4) position arrays."""
    patterns: dict[tuple[bool, ...], np.ndarray] = {}
    for pattern in itertools.product((False, True), repeat=NUM_AGENTS - 1):
        groups: list[list[int]] = [[0]]
        for place, tied in enumerate(pattern, start=1):
            if tied:
                groups[-1].append(place)
            else:
                groups.append([place])
        orders = [
            [place for group in choice for place in group]
            for choice in itertools.product(*(itertools.permutations(g) for g in groups))
        ]
        patterns[pattern] = np.array(orders, dtype=np.intp)
    return patterns


_PATTERNS = _tie_patterns()


@dataclass(frozen=True)
class Orders:
    """Matches as weighted finishing orders: ``orders[r]`` the agent indices from first place
    to last, ``match_of[r]`` the match it comes from and ``weight[r]`` its weight (1, or 1/k!
    for each order of a match with k tied seats)."""

    orders: np.ndarray
    match_of: np.ndarray
    weight: np.ndarray
    matches: int


def finishing_orders(entrants: np.ndarray, values: np.ndarray) -> Orders:
    """The weighted finishing orders of matches: ``entrants`` (matches, 4) the agent index of
    each seat, ``values`` (matches, 4) each seat's final value, higher is better, equal for
    a tie (the engine's rank values or scores)."""
    entrants = np.asarray(entrants, dtype=np.intp)
    values = np.asarray(values, dtype=np.float64)
    if entrants.ndim != 2 or entrants.shape[1] != NUM_AGENTS or values.shape != entrants.shape:
        shapes = f"{entrants.shape} and {values.shape}"
        raise ValueError(f"entrants and values must both be (matches, {NUM_AGENTS}), got {shapes}")
    if not np.isfinite(values).all():
        raise ValueError("values must be finite")
    matches = entrants.shape[0]
    by_place = np.argsort(-values, axis=1, kind="stable")
    ranked = np.take_along_axis(values, by_place, axis=1)
    tied = ranked[:, 1:] == ranked[:, :-1]
    code = tied @ (1 << np.arange(NUM_AGENTS - 1))
    parts_orders, parts_match, parts_weight = [], [], []
    for pattern, places in _PATTERNS.items():
        wanted = code == sum(1 << i for i, t in enumerate(pattern) if t)
        rows = np.flatnonzero(wanted)
        if rows.size == 0:
            continue
        seats = by_place[rows][:, places]  # (rows, orders, 4)
        parts_orders.append(np.take_along_axis(entrants[rows][:, None, :], seats, axis=2).reshape(-1, NUM_AGENTS))
        parts_match.append(np.repeat(rows, len(places)))
        parts_weight.append(np.full(rows.size * len(places), 1.0 / len(places)))
    if not parts_orders:
        empty = np.empty((0, NUM_AGENTS), dtype=np.intp)
        return Orders(empty, np.empty(0, dtype=np.intp), np.empty(0), matches)
    return Orders(np.concatenate(parts_orders), np.concatenate(parts_match), np.concatenate(parts_weight), matches)


class _Problem:
    """The penalised log-likelihood of distinct finishing orders ``orders`` (U, 4) under
    weights (B, U), one row of weights per replicate, over `agents` strengths."""

    def __init__(self, orders: np.ndarray, agents: int, prior: float, held: np.ndarray | None = None) -> None:
        self.orders = orders
        self.agents = agents
        self.prior = prior
        # The indices of the agents whose strengths stay where they start.
        self.held = np.empty(0, dtype=np.intp) if held is None else held

    def _stage_probabilities(self, theta: np.ndarray) -> tuple[np.ndarray, list[np.ndarray]]:
        """The per-replicate log-likelihood terms (B, U) and, per stage s, the probabilities
        (B, U, 4) of each place's entrant being picked at stage s (0 for places before s)."""
        th = theta[:, self.orders]  # (B, U, 4)
        terms = np.zeros(th.shape[:2])
        stages = []
        for s in range(NUM_AGENTS - 1):
            rest = th[:, :, s:]
            top = rest.max(axis=2, keepdims=True)
            expo = np.exp(rest - top)
            total = expo.sum(axis=2, keepdims=True)
            terms += th[:, :, s] - (top[:, :, 0] + np.log(total[:, :, 0]))
            p = np.zeros_like(th)
            p[:, :, s:] = expo / total
            stages.append(p)
        return terms, stages

    def objective(self, theta: np.ndarray, weights: np.ndarray) -> np.ndarray:
        terms, _ = self._stage_probabilities(theta)
        value: np.ndarray = (weights * terms).sum(axis=1) + self._prior_value(theta)
        return value

    def _prior_value(self, theta: np.ndarray) -> np.ndarray:
        value: np.ndarray = self.prior * (theta - 2.0 * np.logaddexp(0.0, theta)).sum(axis=1)
        return value

    def derivatives(
        self, theta: np.ndarray, weights: np.ndarray, pair_index: np.ndarray
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The objective (B,), its gradient (B, P) and the negated Hessian (B, P, P)."""
        replicates, agents = theta.shape
        terms, stages = self._stage_probabilities(theta)
        chosen = np.zeros(NUM_AGENTS)
        chosen[: NUM_AGENTS - 1] = 1.0
        picked = sum(stages)  # (B, U, 4): sum over stages of each place's probability
        gradient_terms = weights[:, :, None] * (chosen - picked)
        offsets = (np.arange(replicates) * agents)[:, None, None]
        gradient = np.bincount(
            (offsets + self.orders[None]).ravel(), gradient_terms.ravel(), minlength=replicates * agents
        ).reshape(replicates, agents)
        pairs = -sum(p[..., :, None] * p[..., None, :] for p in stages)  # (B, U, 4, 4)
        diagonal = np.arange(NUM_AGENTS)
        pairs[..., diagonal, diagonal] += picked
        information = np.bincount(
            pair_index.ravel(), (weights[:, :, None, None] * pairs).ravel(), minlength=replicates * agents * agents
        ).reshape(replicates, agents, agents)
        sigma = 1.0 / (1.0 + np.exp(-theta))
        gradient += self.prior * (1.0 - 2.0 * sigma)
        information[:, np.arange(agents), np.arange(agents)] += 2.0 * self.prior * sigma * (1.0 - sigma)
        value = (weights * terms).sum(axis=1) + self._prior_value(theta)
        return value, gradient, information

    def solve(self, weights: np.ndarray, theta: np.ndarray) -> np.ndarray:
        """The maximum for each replicate's weights, by Newton's method with step halving
        from `theta`."""
        theta = theta.copy()
        replicates = theta.shape[0]
        agents = self.agents
        flat = self.orders[:, :, None] * agents + self.orders[:, None, :]  # (U, 4, 4)
        pair_index = (np.arange(replicates) * agents * agents)[:, None, None, None] + flat[None]
        for _ in range(_MAX_ITERATIONS):
            value, gradient, information = self.derivatives(theta, weights, pair_index)
            if self.held.size:
                # A held strength is no variable: no gradient, and a unit row and column, so
                # that Newton's step leaves it where it is and moves the others alone.
                gradient[:, self.held] = 0.0
                information[:, self.held, :] = 0.0
                information[:, :, self.held] = 0.0
                information[:, self.held, self.held] = 1.0
            step = np.linalg.solve(information, gradient[:, :, None])[:, :, 0]
            scale = np.ones(replicates)
            for _ in range(60):
                candidate = theta + scale[:, None] * step
                worse = self.objective(candidate, weights) < value - 1e-12 * np.abs(value)
                if not worse.any():
                    break
                scale[worse] *= 0.5
            theta = candidate
            if np.abs(scale[:, None] * step).max() < _TOLERANCE:
                break
        return theta


def _fit_theta(
    data: Orders,
    agents: int,
    prior: float,
    start: np.ndarray,
    replicates: int = 0,
    seed: int = 0,
    held: np.ndarray | None = None,
) -> np.ndarray:
    """The fitted log-strengths (1, agents) of all the matches of `data` for no
    `replicates`, else (replicates, agents) of as many resamples of the matches (drawn
    from `seed`), fitted in groups small enough for memory from `start`; the strengths of
    the `held` indices stay at theirs."""
    distinct, inverse = np.unique(data.orders, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    problem = _Problem(distinct, agents, prior, held)
    size = max(len(distinct), data.matches, len(data.weight))
    group = max(1, _CHUNK_ELEMENTS // (16 * size))
    rng = np.random.default_rng(seed)
    total = max(1, replicates)
    out = np.empty((total, agents))
    for first in range(0, total, group):
        count = min(group, total - first)
        if replicates:
            # Each resample: as many matches as were played, drawn with replacement.
            counts = rng.multinomial(data.matches, np.full(data.matches, 1.0 / data.matches), size=count)
            weights = counts[:, data.match_of] * data.weight[None]
        else:
            weights = data.weight[None]
        merged = np.bincount(
            ((np.arange(count) * len(distinct))[:, None] + inverse[None]).ravel(),
            weights.ravel(),
            minlength=count * len(distinct),
        ).reshape(count, len(distinct))
        out[first : first + count] = problem.solve(merged, np.broadcast_to(start, (count, agents)))
    return out


@dataclass(frozen=True)
class Ratings:
    """Fitted ratings: ``strength`` the log-strengths (natural log, anchored), ``low`` and
    ``high`` the interval's ends in rating points (None without a bootstrap), ``matches``
    the number of matches each agent played in, ``samples`` the bootstrap's anchored
    log-strengths (resamples, agents), ``fixed`` the agents held at given ratings."""

    agents: tuple[str, ...]
    strength: np.ndarray
    low: np.ndarray | None
    high: np.ndarray | None
    matches: np.ndarray
    anchor: str | None
    prior: float
    bootstrap: int
    level: float
    samples: np.ndarray | None = None
    fixed: tuple[str, ...] = ()

    @property
    def rating(self) -> np.ndarray:
        """The ratings in Elo points."""
        rating: np.ndarray = self.strength * ELO_PER_NEPER
        return rating

    def index(self, agent: str) -> int:
        try:
            return self.agents.index(agent)
        except ValueError:
            raise KeyError(f"No rating for {agent!r}; rated: {', '.join(self.agents)}") from None

    def _lineup(self, agent: str, opponents: Sequence[str]) -> np.ndarray:
        if len(opponents) != NUM_AGENTS - 1:
            raise ValueError(f"A match has {NUM_AGENTS - 1} opponents, got {len(opponents)}")
        return self.strength[[self.index(agent), *(self.index(o) for o in opponents)]]

    def win_probability(self, agent: str, opponents: Sequence[str]) -> float:
        """The probability that `agent` finishes first against the three `opponents`."""
        return win_probability(self._lineup(agent, opponents))

    def expected_rank_value(self, agent: str, opponents: Sequence[str]) -> float:
        """The expected rank value (1 first .. 0 last) of `agent` against three `opponents`."""
        return expected_rank_value(self._lineup(agent, opponents))

    def place_probabilities(self, agent: str, opponents: Sequence[str]) -> np.ndarray:
        """The probabilities of `agent` finishing first, second, third and last against the
        three `opponents`."""
        return place_probabilities(self._lineup(agent, opponents))

    def to_dict(self) -> dict[str, Any]:
        """The ratings as JSON-ready data, in the agents' order."""
        rows = []
        for i, agent in enumerate(self.agents):
            row: dict[str, Any] = {
                "agent": agent,
                "rating": float(self.rating[i]),
                "log_strength": float(self.strength[i]),
                "matches": int(self.matches[i]),
            }
            if self.low is not None and self.high is not None:
                row["low"], row["high"] = float(self.low[i]), float(self.high[i])
            rows.append(row)
        return {
            "scale": "elo",
            "elo_per_log_strength": ELO_PER_NEPER,
            "anchor": self.anchor,
            "fixed": list(self.fixed),
            "prior": self.prior,
            "bootstrap": self.bootstrap,
            "level": self.level,
            "agents": rows,
        }


def win_probability(strengths: Sequence[float] | np.ndarray) -> float:
    """The probability that the first of four log-strengths finishes first."""
    theta = np.asarray(strengths, dtype=np.float64)
    return float(1.0 / np.exp(theta - theta[0]).sum())


def expected_rank_value(strengths: Sequence[float] | np.ndarray) -> float:
    """The expected rank value (1 first .. 0 last, as the engine's rank mode scores places)
    of the first of four log-strengths: a third of the number of opponents it is expected to
    finish ahead of, each beaten with probability 1 / (1 + exp(theta_o - theta))."""
    theta = np.asarray(strengths, dtype=np.float64)
    ahead = 1.0 / (1.0 + np.exp(theta[1:] - theta[0]))
    return float(ahead.sum() / (len(theta) - 1))


def place_probabilities(strengths: Sequence[float] | np.ndarray) -> np.ndarray:
    """The probabilities that the first of the log-strengths finishes in each place, first
    place first, summed over every finishing order."""
    theta = np.asarray(strengths, dtype=np.float64)
    gamma = np.exp(theta - np.max(theta))
    n = len(theta)
    out = np.zeros(n)
    for order in itertools.permutations(range(n)):
        remaining = gamma[list(order)][::-1].cumsum()[::-1]
        out[order.index(0)] += float(np.prod(gamma[list(order)] / remaining))
    return out


def fit_ratings(
    entrants: np.ndarray,
    values: np.ndarray,
    agents: Sequence[str],
    *,
    prior: float = 1.0,
    bootstrap: int = 0,
    seed: int = 0,
    anchor: str | None = None,
    level: float = 0.95,
    fixed: Mapping[str, float] | None = None,
) -> Ratings:
    """The Plackett–Luce ratings of `agents` from matches: ``entrants`` (matches, 4) the
    index into `agents` of each seat's agent, ``values`` (matches, 4) each seat's final
    value (higher is better, equal for a tie). `prior` virtual wins and losses per agent
    against a virtual agent of log-strength 0 (more than 0); `bootstrap` resamples of the
    matches for the intervals, drawn from `seed`; ratings anchored at mean 0, or with the
    agent `anchor` at 0, or with the agents of `fixed` held at its ratings (Elo points), the
    others fitted against them (no shift then; their intervals hold the others' uncertainty
    alone). See the module's text for the model."""
    agents = tuple(agents)
    if len(agents) < 2:
        raise ValueError(f"Ratings need at least 2 agents, got {len(agents)}")
    if not prior > 0 or not math.isfinite(prior):
        raise ValueError(f"prior must be a positive number, got {prior!r}")
    if bootstrap < 0:
        raise ValueError(f"bootstrap must be 0 or more, got {bootstrap}")
    if not 0 < level < 1:
        raise ValueError(f"level must be between 0 and 1, got {level}")
    if anchor is not None and anchor not in agents:
        raise ValueError(f"The anchor {anchor!r} is not one of the agents: {', '.join(agents)}")
    held_at = dict(fixed or {})
    if held_at and anchor is not None:
        raise ValueError("Give an anchor or fixed ratings, not both")
    strangers = sorted(set(held_at) - set(agents))
    if strangers:
        raise ValueError(f"Fixed ratings of agents that are not rated: {', '.join(strangers)}")
    if not all(math.isfinite(v) for v in held_at.values()):
        raise ValueError("Fixed ratings must be finite")
    held = np.array([agents.index(name) for name in held_at], dtype=np.intp)
    start = np.zeros(len(agents))
    start[held] = np.array([held_at[name] for name in held_at], dtype=np.float64) / ELO_PER_NEPER
    entrants = np.asarray(entrants, dtype=np.intp).reshape(-1, NUM_AGENTS)
    if entrants.size and (entrants.min() < 0 or entrants.max() >= len(agents)):
        raise ValueError(f"entrants must be agent indices 0..{len(agents) - 1}")
    data = finishing_orders(entrants, np.asarray(values, dtype=np.float64).reshape(-1, NUM_AGENTS))
    count = len(agents)
    played = np.zeros(count, dtype=np.int64)
    for i in range(count):
        played[i] = int(np.count_nonzero((entrants == i).any(axis=1)))

    def anchored(theta: np.ndarray) -> np.ndarray:
        if held.size:
            return theta
        shift = theta[:, [agents.index(anchor)]] if anchor is not None else theta.mean(axis=1, keepdims=True)
        shifted: np.ndarray = theta - shift
        return shifted

    names = tuple(held_at)
    if data.orders.shape[0] == 0:
        return Ratings(agents, start.copy(), None, None, played, anchor, prior, 0, level, fixed=names)
    full = _fit_theta(data, count, prior, start, held=held)
    strength = anchored(full)[0]
    low = high = samples = None
    if bootstrap:
        samples = anchored(_fit_theta(data, count, prior, full[0], bootstrap, seed, held))
        tail = (1.0 - level) / 2.0
        low, high = np.quantile(samples, [tail, 1.0 - tail], axis=0) * ELO_PER_NEPER
    return Ratings(agents, strength, low, high, played, anchor, prior, bootstrap, level, samples, names)
