"""Ratings of four-player agents on one ladder: a Plackett–Luce fit over matches' finishing
orders (`fit`), and seat-balanced matches among a pool of agents to fit it on (`arena`)."""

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
    "Orders",
    "Ratings",
    "expected_rank_value",
    "finishing_orders",
    "fit_ratings",
    "place_probabilities",
    "win_probability",
]
