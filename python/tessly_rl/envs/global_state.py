"""The whole game as one flat array, for centralised critics (MAPPO, QMIX and the like):
the `state()` of the PettingZoo environments (`aec`, `parallel`).

Unlike an observation it is in the absolute frame, seats in order 0..3, the same whoever
is to move. ``GLOBAL_STATE_SIZE`` (1,688) uint8 values, 0 or 1:

- ``[0:1600]``: the cells, (4, 20, 20) as (seat, row, column) of the absolute board;
- ``[1600:1684]``: the pieces each seat still holds, (4, 21) in `PIECE_NAMES` order;
- ``[1684:1688]``: each seat's done flag (out of moves), (4,).

`split_global_state` gives those three views of one.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .._tessly import PyTessly
from ..facts import BOARD_SIZE, NUM_AGENTS, NUM_PIECES
from ..observation import Observation

CELLS_SIZE = NUM_AGENTS * BOARD_SIZE * BOARD_SIZE
PIECES_SIZE = NUM_AGENTS * NUM_PIECES
GLOBAL_STATE_SIZE = CELLS_SIZE + PIECES_SIZE + NUM_AGENTS


def global_state(game: PyTessly) -> np.ndarray:
    """A new (1688,) uint8 array of `game`'s whole state, laid out as the module says."""
    # Seat 0's frame is the absolute frame and its relative order is the seat order.
    seen = Observation(game.observe(0))
    return np.concatenate((seen.observation.ravel(), seen.pieces.ravel(), seen.done))


def split_global_state(state: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Views of a state's cells (4, 20, 20), pieces (4, 21) and done flags (4,)."""
    if state.shape != (GLOBAL_STATE_SIZE,):
        raise ValueError(f"a global state has the shape ({GLOBAL_STATE_SIZE},), got {state.shape}")
    cells = state[:CELLS_SIZE].reshape(NUM_AGENTS, BOARD_SIZE, BOARD_SIZE)
    pieces = state[CELLS_SIZE : CELLS_SIZE + PIECES_SIZE].reshape(NUM_AGENTS, NUM_PIECES)
    return cells, pieces, state[CELLS_SIZE + PIECES_SIZE :]


def global_state_space() -> Any:
    """The Gymnasium Box of `global_state`'s arrays."""
    from gymnasium import spaces

    return spaces.Box(0, 1, (GLOBAL_STATE_SIZE,), np.uint8)
