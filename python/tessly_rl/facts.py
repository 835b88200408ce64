"""The engine's fixed facts: sizes, pieces, colours, channel and state layouts.

This is the one module of the package that reads them from the extension modules (the
tables of `tessly_rl._batch` and the class attributes of `PyTessly`); every other module,
and the browser viewer through its pages' data, takes them from here, so that no size,
shape, colour or byte offset is typed out a second time. Every value is immutable (tuples
and read-only mappings), and the module needs nothing beyond the standard library, so that
any module may import it; `tessly_rl.observation` holds numpy arrays of the tables.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType
from typing import Final

from . import _batch
from ._tessly import PyTessly

Rgb = tuple[int, int, int]
Cells = tuple[tuple[int, int], ...]


# The board and its seats. Seat a plays colour a; seat 0's start corner is the top left.
NUM_AGENTS: Final[int] = _batch.NUM_AGENTS
BOARD_SIZE: Final[int] = _batch.BOARD_SIZE
BOARD_CELLS: Final[int] = BOARD_SIZE * BOARD_SIZE
# Bit positions per board row in the engine's cell sets, a guard column included: cell
# (row, column) is bit ROW_STRIDE * row + column of a saved state's cell image.
ROW_STRIDE: Final[int] = _batch.ROW_STRIDE

# The action grid: action index = orientation * 400 + row * 20 + column, in the mover's frame.
NUM_ACTIONS: Final[int] = PyTessly.num_actions
ACTION_GRID_SHAPE: Final[tuple[int, int, int]] = PyTessly.action_grid_shape
NUM_ORIENTATIONS: Final[int] = ACTION_GRID_SHAPE[0]

# Piece kinds in catalogue order (I1, I2, V3, I3, T4, O, ..., I5) and their sizes in cells.
PIECE_NAMES: Final[tuple[str, ...]] = PyTessly.piece_names
NUM_PIECES: Final[int] = len(PIECE_NAMES)
PIECE_SIZES: Final[tuple[int, ...]] = _batch.PIECE_SIZES
# The piece kind of each orientation (the action grid's first axis).
ORIENTATION_PIECE: Final[tuple[int, ...]] = _batch.ORIENTATION_PIECE
# The cells (row, column) of each orientation at translation (0, 0), in reading order:
# action index o * 400 + row * 20 + column covers these cells moved by (row, column).
ORIENTATION_CELLS: Final[tuple[Cells, ...]] = _batch.ORIENTATION_CELLS

# Channels of the (20, 20, NUM_CHANNELS) observation planes: name -> slice of the last axis.
CHANNELS: Final[Mapping[str, slice]] = MappingProxyType(
    {name: slice(*bounds) for name, bounds in _batch.CHANNELS.items()}
)
NUM_CHANNELS: Final[int] = _batch.NUM_CHANNELS
# The network's two inputs: the board planes that vary over the board (cells, corners and
# blocked of the four seats: the first channels, and the compact form's board), and the
# constants (pieces held, then done flags), one value each per channel after them.
BOARD_PLANES: Final[int] = _batch.COMPACT_CHANNELS
NUM_CONSTANTS: Final[int] = NUM_CHANNELS - BOARD_PLANES
# The compact form's board channels, by its documented name: the board planes.
COMPACT_CHANNELS: Final[int] = BOARD_PLANES

# Final rewards: the modes, the lowest and highest final value of each, and what the four
# seats' final values add up to in every match (None where that varies, as for scores).
REWARD_MODES: Final[tuple[str, ...]] = PyTessly.reward_modes
WORST_OUTCOME: Final[Mapping[str, float]] = MappingProxyType(dict(_batch.WORST_OUTCOME))
BEST_OUTCOME: Final[Mapping[str, float]] = MappingProxyType(dict(_batch.BEST_OUTCOME))
OUTCOME_SUM: Final[Mapping[str, float | None]] = MappingProxyType(dict(_batch.OUTCOME_SUM))

# The native policies (the engine's own choosers, by name) and the bounds of the search's
# budget. POLICIES is their earlier name.
NATIVE_POLICIES: Final[tuple[str, ...]] = _batch.POLICIES
POLICIES: Final[tuple[str, ...]] = NATIVE_POLICIES
DEFAULT_SIMULATIONS: Final[int] = _batch.DEFAULT_SIMULATIONS
MAX_SIMULATIONS: Final[int] = _batch.MAX_SIMULATIONS
MAX_SEARCH_THREADS: Final[int] = _batch.MAX_SEARCH_THREADS
MAX_MILLISECONDS: Final[float] = _batch.MAX_MILLISECONDS


@dataclass(frozen=True)
class StateField:
    """Where one field of a saved state (`PyTessly.to_bytes`) lies: `size` bytes from
    `offset`; a per-seat field's offset is seat 0's, seat s's lies `STATE_AGENT_STRIDE` * s
    bytes further on."""

    offset: int
    size: int
    per_seat: bool

    def span(self, seat: int = 0) -> slice:
        """The slice of the saved state that holds this field (of seat `seat`)."""
        if not self.per_seat and seat:
            raise ValueError("this field is not stored per seat")
        if not 0 <= seat < NUM_AGENTS:
            raise ValueError(f"seat {seat} is outside 0..{NUM_AGENTS - 1}")
        start = self.offset + seat * STATE_AGENT_STRIDE
        return slice(start, start + self.size)


# The saved state: STATE_BYTES bytes, the format version STATE_VERSION in field "version",
# per seat its cell image ("cells": four 128-bit groups from the highest bit positions to the
# lowest, each least significant byte first), the kinds it still holds ("remaining": bit i
# for kind i, little-endian) and the one-byte code of its last placed kind ("last_piece", 0
# for none); then the seat to move ("to_move").
STATE_BYTES: Final[int] = _batch.STATE_BYTES
STATE_VERSION: Final[int] = _batch.STATE_VERSION
STATE_AGENT_STRIDE: Final[int] = _batch.STATE_AGENT_STRIDE
_PER_SEAT = ("cells", "remaining", "last_piece")
STATE_LAYOUT: Final[Mapping[str, StateField]] = MappingProxyType(
    {name: StateField(offset, size, name in _PER_SEAT) for name, (offset, size) in _batch.STATE_LAYOUT.items()}
)

# Colours of the pictures. Each seat has a name, an RGB colour, a darker shade of it for the
# grid lines within its pieces, and the terminal's SGR codes of its background and of a
# text colour that reads on that background.
SEAT_COLOURS: Final[tuple[str, ...]] = _batch.SEAT_COLOURS
SEAT_RGB: Final[tuple[Rgb, ...]] = _batch.SEAT_RGB
SEAT_INNER_RGB: Final[tuple[Rgb, ...]] = _batch.SEAT_INNER_RGB
SEAT_ANSI: Final[tuple[tuple[int, int], ...]] = _batch.SEAT_ANSI
# Empty cells, grid lines and piece outlines.
EMPTY_RGB: Final[Rgb] = _batch.BOARD_RGB["empty"]
GRID_RGB: Final[Rgb] = _batch.BOARD_RGB["grid"]
OUTLINE_RGB: Final[Rgb] = _batch.BOARD_RGB["outline"]
