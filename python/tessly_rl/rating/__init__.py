"""Ratings of four-player agents on one ladder: a Plackett–Luce fit over matches' finishing
orders (`fit`), and seat-balanced matches among a pool of agents to fit it on (`arena`)."""

from .arena import (
    ArenaInterrupted,
    ArenaStalled,
    MatchResult,
    fit_results,
    play_arena,
    play_arena_match,
    schedule,
    summarise,
)
from .fit import (
    ELO_PER_NEPER,
    Orders,
    Ratings,
    expected_rank_value,
    finishing_orders,
    fit_ratings,
    place_probabilities,
    win_probability,
)

__all__ = [
    "ELO_PER_NEPER",
    "ArenaInterrupted",
    "ArenaStalled",
    "MatchResult",
    "Orders",
    "Ratings",
    "expected_rank_value",
    "finishing_orders",
    "fit_ratings",
    "fit_results",
    "place_probabilities",
    "play_arena",
    "play_arena_match",
    "schedule",
    "summarise",
    "win_probability",
]
