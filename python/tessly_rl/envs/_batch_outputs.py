"""The arrays a `GameBatch` call writes into, allocated once per batch or per call, and
the checks and conversions that the batched environments share."""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from .._batch import GameBatch
from .._options import check_int
from ..facts import STATE_BYTES

# The outputs a call writes, in the native table's order (`GameBatch.output_fields`): the
# names are the same in every observation form, so a batch of one game tells them.
OUTPUT_NAMES: tuple[str, ...] = tuple(field[0] for field in GameBatch(1).output_fields())
# The outputs about what a call did, beside the observation and the seats.
STATUS_FIELDS = ("rewards", "terminated", "illegal", "started", "scores")
# The seats: whose observation was written, and the anchor seat of each game's episode.
SEAT_FIELDS = ("observer", "anchor")
# Written only for the games whose episode ended and started again in the same call: the
# final observation (always in the compact form) and anchor seat of the ended episode.
FINAL_PREFIX = "final_"
FINAL_FIELDS = tuple(name for name in OUTPUT_NAMES if name.startswith(FINAL_PREFIX))
# The legal actions of the seat to move in each of the forms a batch writes them, by the
# name its environments take: the dense mask (36,400 bytes a game), the list of indices
# (int32, ascending, in rows of the batch's legal_capacity, each ended by a -1 where there
# is room and unspecified after it, with their number in legal_counts) and the bit-packed
# mask (4,550 bytes a game, numpy.unpackbits with bitorder="little" gives the dense one).
LEGAL_FIELDS: dict[str, tuple[str, ...]] = {
    "mask": ("action_mask",),
    "list": ("legal_actions", "legal_counts"),
    "packed": ("packed_mask",),
}
LEGAL_FORMS = tuple(LEGAL_FIELDS)
# The rest: the observation of the seat to move (planes, pieces and done in the compact
# form); its legal actions are written in the forms asked for.
LEGAL_OUTPUTS = tuple(name for names in LEGAL_FIELDS.values() for name in names)
OBSERVATION_FIELDS = tuple(
    name for name in OUTPUT_NAMES if name not in (*STATUS_FIELDS, *SEAT_FIELDS, *FINAL_FIELDS, *LEGAL_OUTPUTS)
)


def legal_forms(legal: str | Iterable[str]) -> tuple[str, ...]:
    """The legal-action forms asked for, one name of `LEGAL_FORMS` or several, in table
    order; ValueError naming them otherwise."""
    names = (legal,) if isinstance(legal, str) else tuple(legal)
    for name in names:
        if name not in LEGAL_FIELDS:
            raise ValueError(f"Unknown legal-action form {name!r}; accepted: {', '.join(map(repr, LEGAL_FORMS))}")
    if not names:
        raise ValueError(f"legal_actions must name at least one of {', '.join(map(repr, LEGAL_FORMS))}")
    return tuple(name for name in LEGAL_FORMS if name in names)


def legal_output_names(forms: Iterable[str]) -> tuple[str, ...]:
    """The outputs that hold the given legal-action forms."""
    return tuple(name for form in forms for name in LEGAL_FIELDS[form])


def legal_lists(actions: np.ndarray, counts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The lists of a batch (``legal_actions`` (N, capacity), ``legal_counts`` (N,))
    as one flat int32 array of every game's indices, one after another, and the (N + 1,)
    offsets of each game's run: game i's are ``flat[offsets[i]:offsets[i + 1]]``."""
    offsets = np.zeros(counts.shape[0] + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    width = int(counts.max(initial=0))
    head = actions[:, :width]
    return head[np.arange(width) < counts[:, None]], offsets


def dense_mask(actions: np.ndarray, counts: np.ndarray, num_actions: int) -> np.ndarray:
    """The (N, num_actions) bool mask of a batch's lists: what the dense output would hold."""
    mask = np.zeros((counts.shape[0], num_actions), np.bool_)
    flat, offsets = legal_lists(actions, counts)
    mask[np.repeat(np.arange(counts.shape[0]), np.diff(offsets)), flat] = True
    return mask


def output_layout(batch: GameBatch) -> dict[str, tuple[tuple[int, ...], np.dtype[Any]] | None]:
    """Each output's shape per game and dtype in the batch's form, as its table gives them;
    None for an output the form has not."""
    return {
        name: None if shape is None else (shape, np.dtype(dtype)) for name, _, _, shape, dtype in batch.output_fields()
    }


class Outputs:
    """One array per output of `GameBatch.reset` / `step`, named as the native table names
    them (`OUTPUT_NAMES`); None skips an output. Each is an array, or None for an output
    the call skips; typed as the array so that code can index the arrays it asked for
    without a check at every use."""

    __slots__ = OUTPUT_NAMES

    if TYPE_CHECKING:

        def __getattr__(self, name: str) -> np.ndarray: ...

        def __setattr__(self, name: str, value: np.ndarray | None) -> None: ...

    def __init__(self, **arrays: np.ndarray | None) -> None:
        for name in self.__slots__:
            setattr(self, name, arrays.pop(name, None))
        if arrays:
            raise TypeError(f"Unknown outputs: {', '.join(arrays)}")

    def allocated(self, batch: GameBatch, names: Iterable[str], *, zeroed: bool = True) -> Outputs:
        """These outputs plus new arrays, of the shapes and dtypes the batch's table gives,
        for the named outputs of its form (the others stay None)."""
        n = batch.num_games
        make = np.zeros if zeroed else np.empty
        layout = output_layout(batch)
        for name in names:
            entry = layout[name]
            if entry is not None:
                shape, dtype = entry
                setattr(self, name, make((n, *shape), dtype))
        return self

    @classmethod
    def observations(cls, batch: GameBatch, legal: Iterable[str] = ("mask",)) -> Outputs:
        """New arrays for the observation outputs of the batch's form: the planes, in the
        compact form pieces and done, and the legal actions in the `LEGAL_FORMS` asked for."""
        return cls().allocated(batch, (*OBSERVATION_FIELDS, *legal_output_names(legal)), zeroed=False)

    def with_status(self, batch: GameBatch) -> Outputs:
        """These outputs plus new arrays for rewards, flags, seats and scores."""
        return self.allocated(batch, (*STATUS_FIELDS, *SEAT_FIELDS))

    def with_finals(self, batch: GameBatch) -> Outputs:
        """These outputs plus new arrays for the final observation (in the compact form)
        and seat of the games whose episode ends and starts again in the same call."""
        return self.allocated(batch, FINAL_FIELDS)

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


def teacher_actions(
    batch: GameBatch, name: str, seed: int | None, budget: dict[str, Any], which: np.ndarray | None = None
) -> np.ndarray:
    """The action index (in the mover's frame) that the native policy `name` (an agent name
    the batch plays natively, as "mcts:200"; `budget` adds to or overrides its budget) picks
    for each game's seat to move, -1 where a game is finished: (N,) int64. Drawn from
    generators of its own, seeded by `seed` (or by the batch's teacher generator), so the
    games' trajectories are the same whether or not it is called. With `which`, a (N,) bool
    array, a native policy chooses in those games alone (-1 elsewhere), each as without it."""
    from ..agents.budget import check_budget
    from ..agents.registry import parse_agent, registered

    if not isinstance(name, str):
        raise TypeError(f"teacher must be a policy name (str), not {type(name).__name__}")
    spec = parse_agent(name, " as a teacher")
    if spec.entry.native is None and spec.entry.teacher is None:
        accepted = ", ".join(
            repr(n) for n in registered() if parse_agent(n).entry.native is not None or parse_agent(n).entry.teacher
        )
        raise ValueError(f"Unknown teacher {name!r}: a teacher labels a whole batch; accepted: {accepted}")
    budget = {**spec.budget, **budget}
    if budget:
        budget = check_budget(budget, spec.entry.budget, repr(name))
    if seed is not None:
        seed = check_int("seed", seed, minimum=0)
    if spec.entry.native is None:
        assert spec.entry.teacher is not None
        if which is not None:
            raise ValueError(f"which chooses games for a native policy, and {name!r} is none")
        return spec.entry.teacher(batch, spec, seed, budget)
    out = np.empty(batch.num_games, np.int64)
    batch.teacher_actions(spec.entry.native, out, seed=seed, which=which, **budget)
    return out
