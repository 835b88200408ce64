"""The arrays a `GameBatch` call writes into, allocated once per batch or per call, and
the checks and conversions that the batched environments share."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import numpy as np

from .._batch import GameBatch
from .._options import check_int
from ..facts import (
    BOARD_SIZE,
    COMPACT_CHANNELS,
    NUM_ACTIONS,
    NUM_AGENTS,
    NUM_CHANNELS,
    NUM_PIECES,
    STATE_BYTES,
)


class Outputs:
    """One array per output of `GameBatch.reset` / `step`; None skips an output."""

    __slots__ = (
        "planes",
        "pieces",
        "done",
        "action_mask",
        "rewards",
        "terminated",
        "illegal",
        "started",
        "observer",
        "anchor",
        "scores",
        "final_board",
        "final_pieces",
        "final_done",
        "final_anchor",
    )

    # Each is an array, or None for an output the call skips; typed as the array so that
    # code can index the arrays it asked for without a check at every use.
    planes: np.ndarray
    pieces: np.ndarray
    done: np.ndarray
    action_mask: np.ndarray
    rewards: np.ndarray
    terminated: np.ndarray
    illegal: np.ndarray
    started: np.ndarray
    observer: np.ndarray
    anchor: np.ndarray
    scores: np.ndarray
    # Written only for the games whose episode ended and started again in the same call.
    final_board: np.ndarray
    final_pieces: np.ndarray
    final_done: np.ndarray
    final_anchor: np.ndarray

    def __init__(self, **arrays: np.ndarray | None) -> None:
        for name in self.__slots__:
            setattr(self, name, arrays.pop(name, None))
        if arrays:
            raise TypeError(f"Unknown outputs: {', '.join(arrays)}")

    @classmethod
    def observations(cls, n: int, compact: bool) -> Outputs:
        """New arrays for the observation outputs of n games: planes, mask, and in the
        compact form pieces and done."""
        channels = COMPACT_CHANNELS if compact else NUM_CHANNELS
        return cls(
            planes=np.empty((n, BOARD_SIZE, BOARD_SIZE, channels), np.uint8),
            pieces=np.empty((n, NUM_AGENTS, NUM_PIECES), np.uint8) if compact else None,
            done=np.empty((n, NUM_AGENTS), np.uint8) if compact else None,
            action_mask=np.empty((n, NUM_ACTIONS), np.bool_),
        )

    def with_status(self, n: int) -> Outputs:
        """These outputs plus new arrays for rewards, flags, seats and scores."""
        self.rewards = np.zeros((n, NUM_AGENTS), np.float32)
        self.terminated = np.zeros(n, np.bool_)
        self.illegal = np.zeros(n, np.bool_)
        self.started = np.zeros(n, np.bool_)
        self.observer = np.zeros(n, np.int8)
        self.anchor = np.zeros(n, np.int8)
        self.scores = np.zeros((n, NUM_AGENTS), np.int16)
        return self

    def with_finals(self, n: int) -> Outputs:
        """These outputs plus new arrays for the final observation (in the compact form)
        and seat of the games whose episode ends and starts again in the same call."""
        self.final_board = np.zeros((n, BOARD_SIZE, BOARD_SIZE, COMPACT_CHANNELS), np.uint8)
        self.final_pieces = np.zeros((n, NUM_AGENTS, NUM_PIECES), np.uint8)
        self.final_done = np.zeros((n, NUM_AGENTS), np.uint8)
        self.final_anchor = np.zeros(n, np.int8)
        return self

    def substep(self, status: Outputs) -> Outputs:
        """The observation, seat and final arrays of these outputs with the rewards, flags
        and scores of status: where a call that continues this one writes, so that what
        this one reported stays to be merged."""
        return Outputs(
            **{name: getattr(self, name) for name in self.__slots__ if name not in STATUS_FIELDS},
            **{name: getattr(status, name) for name in STATUS_FIELDS},
        )

    def merge_substep(self, status: Outputs, stepped: np.ndarray) -> None:
        """Folds what a call continuing this one wrote into status, for the games it
        stepped: the episodes that ended there, the ones that started, and the scores of
        the games that had not already ended in this one."""
        ended = stepped & status.terminated
        self.terminated |= ended
        self.rewards[ended] = status.rewards[ended]
        self.illegal[ended] = status.illegal[ended]
        self.started |= stepped & status.started
        fresh = stepped & (ended | ~self.terminated)
        self.scores[fresh] = status.scores[fresh]


# The outputs about what a call did, beside the observation and the seats.
STATUS_FIELDS = ("rewards", "terminated", "illegal", "started", "scores")


def _most_references(out: Outputs) -> int:
    """The highest reference count among the arrays of out, as this function sees it."""
    most = 0
    for name in Outputs.__slots__:
        array = getattr(out, name)
        if array is not None:
            most = max(most, sys.getrefcount(array))
    return most


class OutputPool:
    """Output arrays for calls whose results the caller may keep: each call writes into
    arrays that nothing outside the pool references any more (the caller dropped every
    array, view and tensor of them), or else into new ones. So an array once returned is
    never written again while anyone can still see it, and a loop that keeps only the
    latest results writes into the same two sets of arrays, with no fresh pages to fault
    in at every call.

    `take` gives the arrays of the next call; `commit` makes them current once the call
    has succeeded, and keeps the ones they replace as the spare. A call that fails never
    commits, so the current arrays stay as they were.
    """

    __slots__ = ("_make", "_spare", "_unshared")

    def __init__(self, make: Callable[[], Outputs]) -> None:
        self._make = make
        self._spare: Outputs | None = None
        # The count an array held by nothing but its Outputs shows: measured, not assumed,
        # since what a call's own references add differs between interpreters.
        self._unshared = _most_references(make())

    def take(self) -> Outputs:
        spare = self._spare
        if spare is not None and _most_references(spare) <= self._unshared:
            return spare
        return self._make()

    def commit(self, replaced: Outputs) -> None:
        self._spare = replaced


class CurrentOutputs:
    """The outputs a batched env shows now (`current`) and where its next call writes
    (`next`): the same arrays when results may be overwritten (`copy` off), else arrays
    from an `OutputPool` that no returned result still shows. `commit` makes a call's
    arrays current once it has succeeded, so a refused call leaves `current` as it was."""

    __slots__ = ("_pool", "current")

    def __init__(self, make: Callable[[], Outputs], copy: bool) -> None:
        self.current = make()
        self._pool = OutputPool(make) if copy else None

    def next(self) -> Outputs:
        return self.current if self._pool is None else self._pool.take()

    def commit(self, out: Outputs) -> None:
        if out is not self.current:
            if self._pool is not None:
                self._pool.commit(self.current)
            self.current = out


def check_actions(actions: Any, n: int) -> np.ndarray:
    """The actions as an integer array of shape (n,), or ValueError naming what was expected."""
    array = np.asarray(actions)
    if array.shape != (n,) or array.dtype.kind not in "iu":
        raise ValueError(f"actions must be an integer array of shape ({n},), got {array.dtype} of shape {array.shape}")
    return array


def batch_states(batch: GameBatch) -> list[bytes]:
    """Every game's state as `PyTessly.to_bytes` writes it."""
    data = batch.states()
    return [data[i : i + STATE_BYTES] for i in range(0, len(data), STATE_BYTES)]


def teacher_actions(batch: GameBatch, name: str, seed: int | None, budget: dict[str, Any]) -> np.ndarray:
    """The action index (in the mover's frame) that the native policy `name` (an agent name
    the batch plays natively, as "mcts:200"; `budget` adds to or overrides its budget) picks
    for each game's seat to move, -1 where a game is finished: (N,) int64. Drawn from
    generators of its own, seeded by `seed` (or by the batch's teacher generator), so the
    games' trajectories are the same whether or not it is called."""
    from ..agents.budget import check_budget
    from ..agents.registry import parse_agent, registered

    if not isinstance(name, str):
        raise TypeError(f"teacher must be a policy name (str), not {type(name).__name__}")
    spec = parse_agent(name, " as a teacher")
    if spec.entry.native is None:
        accepted = ", ".join(repr(n) for n in registered() if parse_agent(n).entry.native is not None)
        raise ValueError(f"Unknown teacher {name!r}: a teacher is a native policy; accepted: {accepted}")
    budget = {**spec.budget, **budget}
    if budget:
        budget = check_budget(budget, spec.entry.budget, repr(name))
    if seed is not None:
        seed = check_int("seed", seed, minimum=0)
    out = np.empty(batch.num_games, np.int64)
    batch.teacher_actions(spec.entry.native, out, seed=seed, **budget)
    return out
