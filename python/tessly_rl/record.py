"""Match records: how a match got where it is, as a small JSON document that replays.

A record is a JSON object (UTF-8)::

    {
      "format": "tessly-record",
      "version": 1,
      "start": "01000000...",              # the 278-byte saved state of the start, as hex
      "agents": ["greedy", "human", null, "random"],   # name of each seat's agent, or null
      "plies": [[0, 1234], [1, 36000], [2, null], ...],
      "scores": [-12, -20, 15, -3],         # every seat's score after the last ply
      "over": true                          # whether the match is finished
    }

Each ply is ``[seat, action]``: the seat that moved (it must be the seat to move) and the
action index in that seat's own frame, or null for the pass of a seat out of moves. Plies
are numbered from 1, so "the game at ply n" is the start with the first n plies played
(ply 0 is the start itself). ``scores`` and ``over`` are checked against the replay.

`read_record` / `Record.from_json` refuse a document that does not replay with a
`RecordError` naming what is wrong and, for a bad move, the first bad ply.
"""

from __future__ import annotations

import copy
import json
import operator
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, cast

from ._files import atomic_write
from ._options import check_int
from ._tessly import PyTessly
from .facts import NUM_ACTIONS, NUM_AGENTS, STATE_BYTES
from .turns import IllegalActionError, step_or_raise

FORMAT = "tessly-record"
VERSION = 1
STATE_SIZE = STATE_BYTES  # bytes of "start", the saved state


class RecordError(ValueError):
    """A match record that is malformed or does not replay. ``ply`` is the number of the
    first bad ply (from 1), or None when the fault is not in a ply."""

    def __init__(self, message: str, ply: int | None = None) -> None:
        super().__init__(message)
        self.ply = ply


@dataclass
class Record:
    """A match: the starting state, then every ply as (seat, action index or None).

    ``agents`` names each seat's agent where known (None otherwise).
    """

    start: bytes = field(default_factory=lambda: PyTessly().to_bytes())
    plies: list[tuple[int, int | None]] = field(default_factory=list)
    agents: list[str | None] = field(default_factory=lambda: [None] * NUM_AGENTS)

    def replay(self, ply: int | None = None) -> PyTessly:
        """The game at `ply` (0 = the start, the default is after the last ply).

        Raises RecordError naming the first ply that is not the mover's seat or not a
        legal action."""
        count = len(self.plies) if ply is None else check_int("ply", ply)
        if not 0 <= count <= len(self.plies):
            raise ValueError(f"ply {ply} is outside 0..{len(self.plies)}")
        try:
            game = PyTessly.from_bytes(bytes(self.start))
        except (TypeError, ValueError):
            raise RecordError("the start is not a saved game state") from None
        for number, (seat, action) in enumerate(self.plies[:count], start=1):
            _check_ply(game, number, seat, action)
        return game

    def scores(self) -> list[int]:
        """Every seat's score after the last ply."""
        return self.replay().scores

    def to_dict(self) -> dict[str, Any]:
        """The record as the JSON object described in this module (it replays it to fill
        in the scores)."""
        game = self.replay()
        return {
            "format": FORMAT,
            "version": VERSION,
            "start": bytes(self.start).hex(),
            "agents": list(self.agents),
            "plies": [[seat, action] for seat, action in self.plies],
            "scores": game.scores,
            "over": game.is_over,
        }

    def to_json(self) -> str:
        """The record as JSON text: one line per ply, so that records diff well."""
        data = self.to_dict()
        plies = data.pop("plies")
        head = json.dumps(data)[:-1]
        body = ",\n".join("  " + json.dumps(p) for p in plies)
        return f'{head}, "plies": [\n{body}\n]}}\n' if plies else f'{head}, "plies": []}}\n'

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes `to_json()` to `path`, whole or not at all: a failed save leaves any
        older file at `path` as it was."""
        atomic_write(path, self.to_json())

    @classmethod
    def from_dict(cls, data: Any) -> Record:
        """The record of a decoded JSON document; RecordError unless it replays to the
        stored scores."""
        if not isinstance(data, dict):
            raise RecordError("a record is a JSON object")
        if data.get("format") != FORMAT:
            raise RecordError(f'not a match record: "format" must be "{FORMAT}"')
        version = data.get("version")
        if version != VERSION or isinstance(version, bool):
            raise RecordError(f"unknown record version {version!r}; this library reads version {VERSION}")
        start = data.get("start")
        try:
            start_bytes = bytes.fromhex(start) if isinstance(start, str) else None
        except ValueError:
            start_bytes = None
        if start_bytes is None or len(start_bytes) != STATE_SIZE:
            raise RecordError(f'"start" must be the {STATE_SIZE}-byte saved state as hexadecimal text')
        agents = data.get("agents", [None] * NUM_AGENTS)
        if (
            not isinstance(agents, list)
            or len(agents) != NUM_AGENTS
            or not all(a is None or isinstance(a, str) for a in agents)
        ):
            raise RecordError(f'"agents" must be a list of {NUM_AGENTS} names or nulls')
        plies = data.get("plies")
        if not isinstance(plies, list):
            raise RecordError('"plies" must be a list of [seat, action] pairs')
        parsed: list[tuple[int, int | None]] = []
        for number, ply in enumerate(plies, start=1):
            if not (
                isinstance(ply, list) and len(ply) == 2 and _is_int(ply[0]) and (ply[1] is None or _is_int(ply[1]))
            ):
                raise RecordError(f"ply {number} is {json.dumps(ply)}, not [seat, action index or null]", number)
            parsed.append((ply[0], ply[1]))
        record = cls(start_bytes, parsed, list(agents))
        game = record.replay()
        for key, value in (("scores", game.scores), ("over", game.is_over)):
            if key in data and data[key] != value:
                raise RecordError(f'the replay ends with {key} {value}, but the record says "{key}": {data[key]}')
        return record

    @classmethod
    def from_json(cls, text: str | bytes) -> Record:
        """Parses and checks JSON text; RecordError if it is malformed or does not replay."""
        try:
            data = json.loads(text)
        except (ValueError, RecursionError) as error:
            raise RecordError(f"not valid JSON: {error}") from None
        return cls.from_dict(data)


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _check_ply(game: PyTessly, number: int, seat: int, action: int | None) -> None:
    """Plays ply `number` on `game`, or raises RecordError saying why it cannot be played."""
    where = f"ply {number} ([{seat}, {json.dumps(action)}])"
    if game.is_over:
        raise RecordError(f"{where}: the match is already over", number)
    mover = game.agent_selection
    if seat != mover:
        raise RecordError(f"{where}: seat {seat} is not the mover, seat {mover} is to move", number)
    if action is None and not game.terminations[mover]:
        raise RecordError(f"{where}: seat {seat} passes but has a legal move", number)
    if action is not None and game.terminations[mover]:
        raise RecordError(f"{where}: seat {seat} is out of moves, so its ply must be a pass (null)", number)
    if action is not None and not 0 <= action < NUM_ACTIONS:
        raise RecordError(f"{where}: action {action} is outside 0..{NUM_ACTIONS - 1}", number)
    try:
        step_or_raise(game, action)
    except IllegalActionError:
        raise RecordError(f"{where}: action {action} is not a legal move for seat {seat}", number) from None


def read_record(path: str | os.PathLike[str]) -> Record:
    """Reads and checks a record file (RecordError if it does not replay)."""
    with open(path, "rb") as file:
        return Record.from_json(file.read())


class RecordingGame:
    """A `PyTessly` that records its steps: it has every member of the game it wraps, and
    each `step` also appends (mover, action) to ``record.plies``. The step of a seat out of
    moves is recorded as a pass (None), whatever its argument; steps after the end of the
    match are not recorded.

    Pass it wherever a game is stepped (`play_match`, an environment) to record a match
    without changing the code that plays it.
    """

    __slots__ = ("game", "record", "_on_over")

    def __init__(
        self,
        game: PyTessly | None = None,
        agents: Sequence[str | None] | None = None,
        on_over: Any = None,
    ) -> None:
        self.game = PyTessly() if game is None else game
        names: list[str | None] = list(agents) if agents is not None else [None] * NUM_AGENTS
        if len(names) != NUM_AGENTS:
            raise ValueError(f"agents must name {NUM_AGENTS} seats, got {len(names)}")
        self.record = Record(self.game.to_bytes(), [], names)
        # Called with this object once a step ends the match.
        self._on_over = on_over

    def step(self, action_idx: Any) -> None:
        game = self.game
        if game.is_over:
            game.step(action_idx)
            return
        seat = game.agent_selection
        passes = game.terminations[seat]
        game.step(action_idx)
        self.record.plies.append((seat, None if passes else operator.index(action_idx)))
        if self._on_over is not None and self.game.is_over:
            self._on_over(self)

    def as_game(self) -> PyTessly:
        """This object, typed as the `PyTessly` whose members it has, for code annotated
        to take a game."""
        return cast(PyTessly, self)

    def __getattr__(self, name: str) -> Any:
        if name in RecordingGame.__slots__:  # not set yet, while unpickling
            raise AttributeError(name)
        return getattr(self.game, name)

    def __getstate__(self) -> tuple[bytes, Record, Any]:
        return self.game.to_bytes(), self.record, self._on_over

    def __setstate__(self, state: tuple[bytes, Record, Any]) -> None:
        data, self.record, self._on_over = state
        self.game = PyTessly.from_bytes(data)

    def __deepcopy__(self, memo: dict[int, Any]) -> RecordingGame:
        clone = RecordingGame.__new__(RecordingGame)
        clone.game = self.game.copy()
        clone.record = copy.deepcopy(self.record, memo)
        clone._on_over = copy.deepcopy(self._on_over, memo)
        return clone

    def __repr__(self) -> str:
        return f"RecordingGame(ply={self.game.ply}, steps={len(self.record.plies)})"


class EpisodeRecorder:
    """Saves the record of every match an environment finishes into `directory`, as
    ``episode-000001.json``, ``episode-000002.json``, ... (the next free number, so
    several environments can share one directory).

    A record that can't be written (a full disk, a directory that is gone) is not an
    error of the match: `save` warns with `RecordNotSavedWarning`, counts it in
    ``failed`` and returns None, so the episode goes on whole."""

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        self.directory = os.fspath(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.saved: list[str] = []
        self.failed = 0

    def watch(self, game: PyTessly, agents: Sequence[str | None] | None = None) -> RecordingGame:
        """`game` wrapped so that its match is saved here once it is over (from inside the
        step that ends it; an environment instead calls `save` once its own state is
        updated)."""
        return RecordingGame(game, agents, on_over=self._save)

    def record(self, game: PyTessly, agents: Sequence[str | None] | None = None) -> RecordingGame:
        """`game` wrapped so that its steps are recorded, for a caller that saves the record
        itself with `finish` once its own state is updated (as an environment does at the
        end of the step that ends the match); `watch` saves it from inside that step."""
        return RecordingGame(game, agents)

    def finish(self, game: RecordingGame) -> str | None:
        """Saves the record of `game`, made by `record`, as `save` does: its path, or None
        (with a warning) when it can't be written."""
        return self.save(game.record)

    def save(self, record: Record) -> str | None:
        """Writes `record` as the next free episode file and returns its path, or warns and
        returns None when it can't be written."""
        text = record.to_json()
        number = len(self.saved) + 1
        while True:
            path = os.path.join(self.directory, f"episode-{number:06d}.json")
            try:
                atomic_write(path, text, exclusive=True)
            except FileExistsError:
                number += 1
                continue
            except OSError as error:
                self.failed += 1
                warnings.warn(
                    f"could not save the match record to {path}: {error.strerror or error}",
                    RecordNotSavedWarning,
                    stacklevel=2,
                )
                return None
            self.saved.append(path)
            return path

    def _save(self, game: RecordingGame) -> None:
        self.save(game.record)


class RecordNotSavedWarning(RuntimeWarning):
    """An `EpisodeRecorder` could not write a record; the match it records is unaffected."""


def agent_name(policy: Any) -> str:
    """A short name for a policy in a record: its ``name`` attribute, else its type's name."""
    name = getattr(policy, "name", None)
    return name if isinstance(name, str) and name else type(policy).__name__


def learner_names(seat: int, opponents: Sequence[Any]) -> list[str | None]:
    """The agents' names of a one-learner match: "learner" in `seat`, the opponents (for
    the seats after it in turn order) in the others."""
    return ["learner" if s == seat else agent_name(opponents[(s - seat) % NUM_AGENTS - 1]) for s in range(NUM_AGENTS)]
