"""Batched native stepping of many games, and the engine's fixed tables."""

from collections.abc import Callable, Sequence
from typing import Any, Final, Literal, final

import numpy as np
import numpy.typing as npt

from ._tessly import PyTessly

BOARD_SIZE: Final[int]
NUM_AGENTS: Final[int]
ROW_STRIDE: Final[int]
PIECE_SIZES: Final[tuple[int, ...]]
ORIENTATION_PIECE: Final[tuple[int, ...]]
ORIENTATION_CELLS: Final[tuple[tuple[tuple[int, int], ...], ...]]
SEAT_COLOURS: Final[tuple[str, ...]]
SEAT_RGB: Final[tuple[tuple[int, int, int], ...]]
SEAT_INNER_RGB: Final[tuple[tuple[int, int, int], ...]]
SEAT_ANSI: Final[tuple[tuple[int, int], ...]]
BOARD_RGB: Final[dict[str, tuple[int, int, int]]]
STATE_VERSION: Final[int]
STATE_LAYOUT: Final[dict[str, tuple[int, int]]]
STATE_AGENT_STRIDE: Final[int]
CHANNELS: Final[dict[str, tuple[int, int]]]
NUM_CHANNELS: Final[int]
COMPACT_CHANNELS: Final[int]
STATE_BYTES: Final[int]
WORST_OUTCOME: Final[dict[str, float]]
BEST_OUTCOME: Final[dict[str, float]]
OUTCOME_SUM: Final[dict[str, float | None]]
POLICIES: Final[tuple[str, ...]]
DEFAULT_SIMULATIONS: Final[int]
MAX_SIMULATIONS: Final[int]
MAX_SEARCH_THREADS: Final[int]
MAX_MILLISECONDS: Final[float]

def choose(
    state: bytes,
    policy: str,
    *,
    seed: int | None = None,
    simulations: int | None = None,
    threads: int | None = None,
    milliseconds: float | None = None,
) -> int | None:
    """The action index, in the mover's frame, that the native policy picks for the seat to move
    of the game saved in state (PyTessly.to_bytes), or None when that seat is done or the
    game is over. simulations, threads and milliseconds are the budget of 'mcts'; without
    milliseconds the choice is deterministic for a seed."""

def choose_observed(
    planes: Any,
    policy: str,
    *,
    seed: int | None = None,
    simulations: int | None = None,
    threads: int | None = None,
    milliseconds: float | None = None,
) -> int | None:
    """As choose, for the observer of a (20, 20, 100) uint8 observation (Observation.planes):
    the position is read from its cells, pieces and done planes, the observer to move, and the
    action index is in the observer's frame. The kind each seat placed last is not in the
    planes, so a seat that placed everything counts 15 whatever its last piece."""

def legal_actions(corners: Any, blocked: Any, pieces: Any, /) -> bytes:
    """The observer's legal action indices, ascending, from its observation's (4, 400) corners and
    blocked boards and (4, 21) pieces (position 0 of each), as the bytes of int32s."""

def legal_actions_of_state(state: bytes, /) -> bytes:
    """The legal action indices, in the mover's frame and ascending, of the seat to move of the game
    saved in state (PyTessly.to_bytes), as the bytes of int32s; empty once the game is over."""

def legal_actions_of_game(game: PyTessly, /) -> npt.NDArray[np.int32]:
    """The legal action indices, in the mover's frame and ascending, of the seat to move of the
    PyTessly game, as a new int32 numpy array; empty for a done seat and once the game is over.
    Read from the game's own state, with no saved bytes in between."""

def pass_done_seats(game: PyTessly, /) -> int:
    """Steps every done seat of the PyTessly game that comes up with no action, until a seat that
    can move is selected or the game is over; returns the number of passes."""

def write_planes(out: Any, cells: Any, corners: Any, blocked: Any, pieces: Any, done: Any, /) -> None:
    """Writes one observation's (4, 400) boards, (4, 21) pieces and (4,) done flags into the
    (20, 20, 100) uint8 array out, channels last, as the batch writes its planes."""

@final
class GameBatch:
    """N games stepped together with the GIL released. controllers names who plays each position
    from the anchor seat in turn order: 'caller' or a native policy ('random', 'greedy',
    'lookahead', 'mcts'); simulations is the budget of 'mcts' seats (None: the default)."""

    def __init__(
        self,
        num_games: int,
        *,
        controllers: Sequence[str] = ...,
        anchor_seat: int | None = None,
        reward_mode: str = "rank",
        illegal_reward: float = -1.0,
        autoreset: bool | Literal["next_step", "off", "same_step"] = True,
        compact: bool = False,
        threads: int = 1,
        seed: int | None = 0,
        simulations: int | None = None,
        legal_capacity: int = 4096,
    ) -> None: ...
    @property
    def num_games(self) -> int: ...
    @property
    def legal_capacity(self) -> int: ...
    @property
    def threads(self) -> int: ...
    @property
    def compact(self) -> bool: ...
    @property
    def generation(self) -> int: ...
    def reset(self, outputs: Any, *, seed: int | None = None, which: Any = None) -> None: ...
    def step(self, actions: Any, outputs: Any, *, which: Any = None) -> None: ...
    def observe(self, outputs: Any) -> None: ...
    def teacher_actions(
        self, policy: str, out: Any, *, seed: int | None = None, simulations: int | None = None, which: Any = None
    ) -> None: ...
    def output_fields(self) -> tuple[tuple[str, str, int | None, tuple[int, ...] | None, str | None], ...]: ...
    def states(self) -> bytes: ...
    def restore(self, states: bytes | bytearray | memoryview, *, which: Any = None, anchors: Any = None) -> None: ...

@final
class GuidedSearch:
    """A batched search of one sparse tree per root, judged by an evaluator in rounds."""

    def __init__(
        self,
        *,
        simulations: int = 64,
        root: str = "gumbel",
        considered: int = 16,
        gumbel_scale: float = 1.0,
        c_visit: float = 50.0,
        c_scale: float = 0.1,
        exploration: float = 1.25,
        max_children: int = 0,
        threads: int = 1,
        max_tree_bytes: int = 67108864,
        playout_mix: float = 0.0,
        evaluator_depth: int = -1,
    ) -> None: ...
    @property
    def threads(self) -> int: ...
    @property
    def simulations(self) -> int: ...
    def run(
        self,
        roots: Any,
        evaluator: Callable[..., Any] | None = None,
        *,
        seed: int = 0,
        which: Any = None,
        milliseconds: float = 0.0,
    ) -> dict[str, Any]: ...
