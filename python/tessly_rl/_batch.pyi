"""Batched native stepping of many games, and the engine's fixed tables."""

from collections.abc import Sequence
from typing import Any, Final, final

PIECE_SIZES: Final[tuple[int, ...]]
ORIENTATION_PIECE: Final[tuple[int, ...]]
CHANNELS: Final[dict[str, tuple[int, int]]]
NUM_CHANNELS: Final[int]
COMPACT_CHANNELS: Final[int]
STATE_BYTES: Final[int]
WORST_OUTCOME: Final[dict[str, float]]
BEST_OUTCOME: Final[dict[str, float]]
POLICIES: Final[tuple[str, ...]]

def write_planes(out: Any, cells: Any, corners: Any, blocked: Any, pieces: Any, done: Any, /) -> None:
    """Writes one observation's (4, 400) boards, (4, 21) pieces and (4,) done flags into the
    (20, 20, 100) uint8 array out, channels last, as the batch writes its planes."""

@final
class GameBatch:
    """N games stepped together with the GIL released. controllers names who plays each position
    from the anchor seat in turn order: 'caller' or a native policy ('random', 'greedy')."""

    def __init__(
        self,
        num_games: int,
        *,
        controllers: Sequence[str] = ...,
        anchor_seat: int | None = None,
        reward_mode: str = "rank",
        illegal_reward: float = -1.0,
        autoreset: bool = True,
        compact: bool = False,
        threads: int = 1,
        seed: int | None = 0,
    ) -> None: ...
    @property
    def num_games(self) -> int: ...
    @property
    def threads(self) -> int: ...
    @property
    def compact(self) -> bool: ...
    def reset(self, outputs: Any, *, seed: int | None = None, which: Any = None) -> None: ...
    def step(self, actions: Any, outputs: Any) -> None: ...
    def observe(self, outputs: Any) -> None: ...
    def states(self) -> bytes: ...
