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
POLICIES: Final[tuple[str, ...]]

@final
class GameBatch:
    """N games stepped together with the GIL released. controllers names who plays each position
    from the anchor seat in turn order: 'caller' or a native policy ('random', 'greedy',
    'lookahead')."""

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
    def step(self, actions: Any, outputs: Any, *, which: Any = None) -> None: ...
    def observe(self, outputs: Any) -> None: ...
    def teacher_actions(self, policy: str, out: Any, *, seed: int | None = None) -> None: ...
    def states(self) -> bytes: ...
