"""One agent's observation as numpy arrays, and the tables of the action grid as numpy
arrays (the other engine facts here are those of `tessly_rl.facts`).

Everything here is in the observing agent's own frame: its start corner is row 0,
column 0, and position j of every per-agent axis is the seat (observer + j) % 4, so
the observer itself is always position 0.
"""

from __future__ import annotations

import operator
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from . import _batch, facts
from ._options import check_int
from ._tessly import PyObservation, PyTessly
from .facts import (
    ACTION_GRID_SHAPE,
    BOARD_PLANES,
    BOARD_SIZE,
    CHANNELS,
    NUM_ACTIONS,
    NUM_AGENTS,
    NUM_CHANNELS,
    NUM_CONSTANTS,
    NUM_PIECES,
    PIECE_NAMES,
    REWARD_MODES,
)

__all__ = [
    "ACTION_GRID_SHAPE",
    "ACTION_PIECE",
    "ACTION_SIZE",
    "BOARD_SIZE",
    "CHANNELS",
    "NUM_ACTIONS",
    "NUM_AGENTS",
    "NUM_CHANNELS",
    "NUM_PIECES",
    "ORIENTATION_PIECE",
    "PIECE_NAMES",
    "PIECE_SIZES",
    "PLANE_SHAPE",
    "REWARD_MODES",
    "Observation",
    "decode_action",
    "legal_actions",
    "network_inputs",
    "piece_of_action",
]

PLANE_SHAPE = (NUM_AGENTS, BOARD_SIZE, BOARD_SIZE)


def _frozen(array: np.ndarray) -> np.ndarray:
    array.setflags(write=False)
    return array


# Cells of each piece kind, in catalogue order (I1, I2, V3, I3, T4, O, ..., I5).
PIECE_SIZES = _frozen(np.array(facts.PIECE_SIZES, dtype=np.uint8))

# The piece kind of every orientation (the grid's first axis) and of every action index.
ORIENTATION_PIECE = _frozen(np.array(facts.ORIENTATION_PIECE, dtype=np.uint8))
ACTION_PIECE = _frozen(np.repeat(ORIENTATION_PIECE, BOARD_SIZE * BOARD_SIZE))
ACTION_SIZE = _frozen(PIECE_SIZES[ACTION_PIECE])

# Channels of `Observation.planes()`, a (20, 20, NUM_CHANNELS) uint8 array, laid out as
# `CHANNELS` says. Position j within each group is the agent at relative position j (0 =
# the observer):
#   cells 0-3: cells covered by agent j; corners 4-7: cells agent j's next piece may
#   attach to; blocked 8-11: cells agent j can never fill; pieces 12-95: 12 + 21 j + p,
#   agent j still holds piece p; done 96-99: agent j is out of moves.
# The last two groups are constant planes: all ones where the flag is set, all zeros otherwise.


def decode_action(action: int) -> tuple[int, int, int]:
    """The (orientation, row, column) of an action index, in the acting agent's frame."""
    index = check_int("action", action)
    if not 0 <= index < NUM_ACTIONS:
        raise ValueError(f"Action index {index} is outside 0..{NUM_ACTIONS - 1}")
    orientation, cell = divmod(index, BOARD_SIZE * BOARD_SIZE)
    row, column = divmod(cell, BOARD_SIZE)
    return orientation, row, column


_legal_actions_of_game = _batch.legal_actions_of_game  # one lookup a call in the loops that use it


def legal_actions(game: PyTessly) -> np.ndarray:
    """The legal action indices of the seat to move of `game`, in its frame and ascending
    (a new int32 array; empty once the game is over or for a seat that is done): the same
    list as ``Observation.of(game, game.agent_selection).legal_actions()``, enumerated
    natively from the game's own state without writing or reading the 36,400-entry mask.
    The fast way to pick moves in a single-game loop. A `PyTessly` is read in place; a game
    that wraps one (a `RecordingGame`, say) is listed through its saved state."""
    try:
        return _legal_actions_of_game(game)
    except TypeError:  # not a PyTessly: a game that wraps one, listed from its saved state
        return np.frombuffer(_batch.legal_actions_of_state(game.to_bytes()), dtype=np.int32)


def piece_of_action(action: int) -> str:
    """The name of the piece that an action index places."""
    return PIECE_NAMES[int(ORIENTATION_PIECE[decode_action(action)[0]])]


class Observation:
    """One agent's observation as read-only numpy arrays over the bytes of a `PyObservation`.

    The arrays are views of the byte strings (``numpy.frombuffer`` and a reshape), so
    wrapping copies nothing; they are read-only, like the bytes under them. All values
    are 0 or 1 (uint8):

    - ``observation`` (also ``cells``, its name in `CHANNELS`), ``corners``, ``blocked``:
      (4, 20, 20), indexed (agent, row, col);
    - ``pieces``: (4, 21), indexed (agent, piece) in `PIECE_NAMES` order;
    - ``done``: (4,);
    - ``action_mask``: (36400,), and ``action_grid``, the same bytes as (91, 20, 20).

    Agents are in agent-relative order (position 0 is the observer) and the board is in
    the observer's frame. The mask's 36,400 bytes are read from the `PyObservation` on
    first use only: `legal_actions` does without them.
    """

    __slots__ = ("observation", "corners", "blocked", "pieces", "done", "_raw", "_mask")

    def __init__(self, raw: PyObservation) -> None:
        self.observation = np.frombuffer(raw.observation, dtype=np.uint8).reshape(PLANE_SHAPE)
        self.corners = np.frombuffer(raw.corners, dtype=np.uint8).reshape(PLANE_SHAPE)
        self.blocked = np.frombuffer(raw.blocked, dtype=np.uint8).reshape(PLANE_SHAPE)
        self.pieces = np.frombuffer(raw.pieces, dtype=np.uint8).reshape(NUM_AGENTS, NUM_PIECES)
        self.done = np.frombuffer(raw.done, dtype=np.uint8)
        self._raw: PyObservation | None = raw
        self._mask: np.ndarray | None = None

    @property
    def action_mask(self) -> np.ndarray:
        """The (36400,) uint8 legal-action mask, read from the raw observation on first use."""
        mask = getattr(self, "_mask", None)
        if mask is None:
            raw = getattr(self, "_raw", None)
            if raw is None:
                raise AttributeError("Observation has no action mask")
            mask = self._mask = np.frombuffer(raw.action_mask, dtype=np.uint8)
        return mask

    @action_mask.setter
    def action_mask(self, mask: np.ndarray) -> None:
        self._mask = mask

    @property
    def action_grid(self) -> np.ndarray:
        """The mask's bytes as the (91, 20, 20) action grid."""
        return self.action_mask.reshape(ACTION_GRID_SHAPE)

    @action_grid.setter
    def action_grid(self, grid: np.ndarray) -> None:
        self._mask = grid.reshape(-1)

    @classmethod
    def of(cls, game: PyTessly, agent: int) -> Observation:
        """What seat `agent` of `game` observes now."""
        return cls(game.observe(agent))

    @property
    def cells(self) -> np.ndarray:
        """The (4, 20, 20) cells covered by each agent: the plane ``observation``, under the
        name the engine and `CHANNELS` give it ("cells"); the same array, not a copy."""
        return self.observation

    def legal_actions(self) -> np.ndarray:
        """The observer's legal action indices, ascending (empty when it is done)."""
        mask = getattr(self, "_mask", None)
        if mask is not None:
            # numpy finds the nonzero entries of a bool array several times faster than of
            # a uint8 one; the 0/1 bytes are valid bools, so the view costs nothing.
            return np.flatnonzero(mask.view(np.bool_))
        # Enumerated natively from the observer's corners, blocked cells and pieces, the
        # same placements the mask holds, with no mask to copy or scan.
        return np.frombuffer(_batch.legal_actions(self.corners, self.blocked, self.pieces), dtype=np.int32).astype(
            np.intp
        )

    def is_legal(self, action: int) -> bool:
        """Whether `action` is a legal action index for the observer now; as in
        `PyTessly.step`, only integers (objects with ``__index__``) are indices."""
        try:
            index = operator.index(action)
        except TypeError:
            return False
        return 0 <= index < NUM_ACTIONS and bool(self.action_mask[index])

    def planes(self) -> np.ndarray:
        """A new (20, 20, 100) uint8 array of every plane, channels last, laid out as `CHANNELS`."""
        out = np.empty((BOARD_SIZE, BOARD_SIZE, NUM_CHANNELS), dtype=np.uint8)
        # The batch's native writer, so the single-game and batched planes cannot differ.
        _batch.write_planes(out, self.observation, self.corners, self.blocked, self.pieces, self.done)
        return out

    def __repr__(self) -> str:
        return (
            f"Observation(legal_actions={int(np.count_nonzero(self.action_mask))}, "
            f"pieces_left={self.pieces.sum(axis=1).tolist()}, done={self.done.tolist()})"
        )


# The compact form's keys beside "board", in the order of their channels in the full
# planes: the network's constants are theirs, flattened and side by side.
CONSTANT_KEYS = ("pieces", "done")


def network_inputs(
    observation: Any,
    *,
    concatenate: Callable[[Sequence[Any], int], Any] = np.concatenate,
    as_array: Callable[[Any], Any] = np.asarray,
) -> tuple[Any, Any]:
    """The network's two inputs, ``board`` (B, 20, 20, 12) and ``constants`` (B, 88), of
    an `Observation` (a batch of one), or of a batch of observations in either form: the
    compact dict (``board`` (B, 20, 20, 12), ``pieces`` (B, 4, 21), ``done`` (B, 4)) or
    the full planes (B, 20, 20, 100). One observation without the batch axis gives a
    batch of one. Both keep the observation's dtype; the full planes' inputs are views.

    ``as_array`` and ``concatenate`` (called as ``concatenate(arrays, axis)``) are numpy's
    by default; the torch side passes its own, so that tensors are split the same way."""
    if isinstance(observation, Observation):
        board = np.concatenate([observation.observation, observation.corners, observation.blocked], axis=0)
        constants = np.concatenate([observation.pieces.reshape(-1), observation.done])
        return board.transpose(1, 2, 0).reshape(1, BOARD_SIZE, BOARD_SIZE, BOARD_PLANES), constants.reshape(1, -1)
    if isinstance(observation, Mapping):
        board = as_array(observation["board"])
        flags = [as_array(observation[key]) for key in CONSTANT_KEYS]
        if board.ndim == 3:
            board, flags = board[None], [flag[None] for flag in flags]
        constants = concatenate([flag.reshape(board.shape[0], -1) for flag in flags], 1)
    else:
        planes = as_array(observation)
        if planes.ndim == 3:
            planes = planes[None]
        if tuple(planes.shape[1:]) != (BOARD_SIZE, BOARD_SIZE, NUM_CHANNELS):
            raise ValueError(f"full planes must be (B, 20, 20, {NUM_CHANNELS}), got {tuple(planes.shape)}")
        board = planes[..., :BOARD_PLANES]
        # The constant planes hold the same value at every cell: cell (0, 0) has them all.
        constants = planes[:, 0, 0, BOARD_PLANES:]
    if tuple(board.shape[1:]) != (BOARD_SIZE, BOARD_SIZE, BOARD_PLANES) or tuple(constants.shape[1:]) != (
        NUM_CONSTANTS,
    ):
        raise ValueError(
            f"board must be (B, 20, 20, {BOARD_PLANES}) and constants (B, {NUM_CONSTANTS}), got {tuple(board.shape)}"
        )
    return board, constants
