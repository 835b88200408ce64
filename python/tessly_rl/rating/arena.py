"""Seat-balanced four-player matches among a pool of agents, played in parallel, for ratings.

`schedule` lays out the line-ups: blocks of P matches for a pool of P agents, in each of
which every agent holds every seat exactly once (a cyclic Latin arrangement of a shuffled
pool, each seat with its own shift), with a fresh shuffle and fresh shifts per block so
that opponents mix. With 4 or more agents the four seats of a match hold four different
agents; with 2 or 3, some agent holds two seats (the fit takes its seats as separate
entrants of the same strength). When the number of matches is not a multiple of P, the
last block is cut short and an agent's count in a seat differs from another's by at most 1.

`play_arena` plays them: match i with the agents' seeds of `match_seeds(seed, i)`, as every
seeded tournament of the package draws them, so a deterministic agent still plays a
different game in every match, and a result depends only on the seed and the index, not on
the number of workers. Workers are processes of their own; every wait for one is bounded.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
import time
from collections.abc import Callable, Generator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._tessly import PyTessly
from ..agents.baselines import play_match
from ..agents.registry import make_agent
from ..facts import NUM_AGENTS
from ..matches.tournament import match_seeds
from ..turns import AgentFn, agent_action
from .fit import Ratings, fit_ratings

Lineup = tuple[str, ...]

# The schedule's own stream: a spawn key no match index reaches (they stay below MAX_MATCHES).
_SCHEDULE_KEY = 2**32
MAX_MATCHES = 100_000
# How long a run waits for the next match to finish before it gives up, by default.
DEFAULT_STALL_SECONDS = 900.0
_POLL_SECONDS = 0.5


def schedule(pool: Sequence[str], matches: int, seed: int) -> list[Lineup]:
    """`matches` seat-balanced line-ups (agent names by seat) among the agents of `pool`
    (2 or more distinct names), drawn from `seed`; see the module's text."""
    pool = tuple(pool)
    if len(pool) < 2:
        raise ValueError(f"A schedule needs at least 2 agents, got {len(pool)}")
    if len(set(pool)) != len(pool):
        raise ValueError(f"The agents of a schedule must differ: {', '.join(pool)}")
    if not 0 <= matches <= MAX_MATCHES:
        raise ValueError(f"The number of matches must be 0..{MAX_MATCHES}, got {matches}")
    size = len(pool)
    rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(_SCHEDULE_KEY,)))
    lineups: list[Lineup] = []
    while len(lineups) < matches:
        order = rng.permutation(size)
        if size >= NUM_AGENTS:
            shifts = rng.choice(size, NUM_AGENTS, replace=False)
        else:
            # Every agent once, then the seats left to agents drawn without repeats.
            extra = rng.choice(size, NUM_AGENTS - size, replace=False)
            shifts = rng.permutation(np.concatenate([np.arange(size), extra]))
        for j in range(min(size, matches - len(lineups))):
            lineups.append(tuple(pool[order[(j + shift) % size]] for shift in shifts))
    return lineups


@dataclass(frozen=True)
class MatchResult:
    """One played match: its index in the run, the agents by seat, each seat's final score
    and rank value (1 first .. 0 last, tied seats averaged), and the wall time each seat's
    agent spent choosing and the moves it chose."""

    index: int
    agents: Lineup
    scores: tuple[int, ...]
    rank: tuple[float, ...]
    seconds: tuple[float, ...]
    moves: tuple[int, ...]

    def to_dict(self) -> dict[str, Any]:
        return {
            "index": self.index,
            "agents": list(self.agents),
            "scores": list(self.scores),
            "rank": list(self.rank),
            "seconds": list(self.seconds),
            "moves": list(self.moves),
        }

    @classmethod
    def from_dict(cls, data: Any) -> MatchResult:
        """A result read back from `to_dict`'s form; ValueError if it is not one."""
        try:
            result = cls(
                int(data["index"]),
                tuple(str(a) for a in data["agents"]),
                tuple(int(s) for s in data["scores"]),
                tuple(float(r) for r in data["rank"]),
                tuple(float(s) for s in data["seconds"]),
                tuple(int(m) for m in data["moves"]),
            )
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"Not a match result: {error!r}") from None
        fields = (result.agents, result.scores, result.rank, result.seconds, result.moves)
        if any(len(f) != NUM_AGENTS for f in fields):
            raise ValueError(f"A match result has {NUM_AGENTS} seats in every field")
        return result


class _Timed:
    """An agent whose choices are timed: the wall time from being asked (with the game) to
    answering, the building of its observation included."""

    takes_game = True

    def __init__(self, agent: AgentFn, seat: int) -> None:
        self.agent = agent
        self.seat = seat
        self.seconds = 0.0
        self.moves = 0

    def __call__(self, game: PyTessly) -> int | None:
        start = time.perf_counter()
        action = agent_action(self.agent, game, self.seat)
        self.seconds += time.perf_counter() - start
        self.moves += 1
        return action

    def __repr__(self) -> str:
        return repr(self.agent)


def play_arena_match(lineup: Lineup, seed: int, index: int) -> MatchResult:
    """Plays match `index` of the run with `seed` between the agents of `lineup` (by seat)."""
    seeds = match_seeds(seed, index)
    timed = [_Timed(make_agent(name, s), seat) for seat, (name, s) in enumerate(zip(lineup, seeds, strict=True))]
    game = play_match(timed)
    rank = game.outcome("rank")
    if rank is None:  # play_match plays to the end
        raise RuntimeError("The match ended without an outcome")
    return MatchResult(
        index,
        tuple(lineup),
        tuple(int(s) for s in game.scores),
        tuple(float(r) for r in rank),
        tuple(t.seconds for t in timed),
        tuple(t.moves for t in timed),
    )


def _play_task(task: tuple[Lineup, int, int]) -> MatchResult:
    return play_arena_match(*task)


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group: the parent alone handles it, and ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def default_workers() -> int:
    """The processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on every platform
        return max(1, os.cpu_count() or 1)


class ArenaInterrupted(Exception):
    """Ctrl-C during a run, with the results of the matches finished before it."""

    def __init__(self, results: list[MatchResult]) -> None:
        super().__init__(f"Interrupted after {len(results)} matches")
        self.results = results


class ArenaStalled(RuntimeError):
    """No match finished within the run's stall limit, with the results of those that did."""

    def __init__(self, seconds: float, results: list[MatchResult]) -> None:
        super().__init__(f"No match finished in {seconds:g} s; {len(results)} had finished")
        self.results = results


class _Stall(Exception):
    """The wait for the next match ran past the stall limit."""


def _results(
    lineups: Sequence[Lineup], seed: int, workers: int, stall_seconds: float
) -> Generator[MatchResult, None, None]:
    tasks = [(lineup, seed, i) for i, lineup in enumerate(lineups)]
    if workers <= 1 or len(tasks) <= 1:
        for task in tasks:
            yield _play_task(task)
        return
    context = multiprocessing.get_context("spawn")
    # The workers start with Ctrl-C ignored (a new interpreter keeps an ignored SIGINT
    # ignored), so that one pressed while they start up reaches this process alone.
    main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if main_thread else None
    try:
        pool = context.Pool(min(workers, len(tasks)), initializer=_ignore_interrupts)
    finally:
        if main_thread:
            signal.signal(signal.SIGINT, signal.default_int_handler if previous is None else previous)
    with pool:
        # Leaving the block (at the end, or on an exception such as Ctrl-C) terminates the
        # workers, whatever match they are in.
        pending = pool.imap_unordered(_play_task, tasks)
        last = time.monotonic()
        for _ in tasks:
            while True:
                try:
                    result: MatchResult = pending.next(timeout=_POLL_SECONDS)
                except multiprocessing.TimeoutError:
                    if time.monotonic() - last > stall_seconds:
                        raise _Stall from None
                    continue
                last = time.monotonic()
                yield result
                break


def play_arena(
    lineups: Sequence[Lineup],
    seed: int,
    *,
    workers: int = 1,
    stall_seconds: float = DEFAULT_STALL_SECONDS,
    progress: Callable[[MatchResult], None] | None = None,
) -> list[MatchResult]:
    """Plays match i of `lineups` (agent names by seat) for every i, seeded by `seed` and i,
    on `workers` processes (in this one for 1), and returns the results by index. Calls
    `progress` with each result as it arrives. Ctrl-C raises `ArenaInterrupted`, and a
    wait of more than `stall_seconds` for the next match raises `ArenaStalled`, each with
    the results finished before it; an agent's error in a match is raised as it is."""
    done: list[MatchResult] = []
    arriving = _results(lineups, seed, workers, stall_seconds)
    try:
        for result in arriving:
            done.append(result)
            if progress is not None:
                progress(result)
    except KeyboardInterrupt:
        raise ArenaInterrupted(sorted(done, key=lambda r: r.index)) from None
    except _Stall:
        raise ArenaStalled(stall_seconds, sorted(done, key=lambda r: r.index)) from None
    finally:
        arriving.close()  # ends the workers at once, whatever stopped the loop
    return sorted(done, key=lambda r: r.index)


def fit_results(
    results: Sequence[MatchResult],
    agents: Sequence[str],
    *,
    bootstrap: int = 0,
    seed: int = 0,
    anchor: str | None = None,
    prior: float = 1.0,
    fixed: Mapping[str, float] | None = None,
) -> Ratings:
    """The ratings of `agents` from played matches (every agent of a match one of them);
    `fixed` holds some agents at given ratings (`fit_ratings`)."""
    index = {name: i for i, name in enumerate(agents)}
    entrants = np.array([[index[a] for a in r.agents] for r in results], dtype=np.intp).reshape(-1, NUM_AGENTS)
    values = np.array([r.rank for r in results], dtype=np.float64).reshape(-1, NUM_AGENTS)
    return fit_ratings(
        entrants, values, agents, prior=prior, bootstrap=bootstrap, seed=seed, anchor=anchor, fixed=fixed
    )


@dataclass(frozen=True)
class AgentSummary:
    """What the matches measured of one agent: the seats it held, their mean rank value, and
    its mean wall time per move (NaN if it never moved)."""

    agent: str
    seats: int
    mean_rank: float
    seconds_per_move: float


def summarise(results: Sequence[MatchResult], agents: Sequence[str]) -> list[AgentSummary]:
    """Each agent's seats, mean rank value and time per move over `results`."""
    out = []
    for agent in agents:
        ranks, seconds, moves = [], 0.0, 0
        for r in results:
            for seat, name in enumerate(r.agents):
                if name == agent:
                    ranks.append(r.rank[seat])
                    seconds += r.seconds[seat]
                    moves += r.moves[seat]
        mean_rank = float(np.mean(ranks)) if ranks else float("nan")
        out.append(AgentSummary(agent, len(ranks), mean_rank, seconds / moves if moves else float("nan")))
    return out
