"""A finished match's final values as exact Python floats.

The engine forms its final values in single precision (`PyTessly.outcome`), so 2/3 comes
out as 0.6666666865348816. The values of the "rank" and "win_share" modes are fractions
with a denominator of at most 12 (a place's value k/3 shared among up to four tied seats,
or 1 shared among up to four winners), and the nearest such fraction to each single
precision value is the value itself: `exact_outcome` gives the double nearest to it, so
2/3 is 0.6666666666666666 and the places' values of an untied match add up to exactly 2.
Scores are whole numbers, exact either way.
"""

from __future__ import annotations

from collections.abc import Sequence
from fractions import Fraction

from ._tessly import PyTessly

# The largest denominator of a final value: a third shared among four tied seats.
MAX_DENOMINATOR = 12


def exact_values(values: Sequence[float]) -> list[float]:
    """Single precision final values of any reward mode as the doubles nearest to the
    fractions they stand for."""
    return [float(Fraction(value).limit_denominator(MAX_DENOMINATOR)) for value in values]


def exact_outcome(game: PyTessly, mode: str) -> list[float] | None:
    """`game.outcome(mode)` with each value exact (`exact_values`); None until the match is over."""
    outcome = game.outcome(mode)
    return None if outcome is None else exact_values(outcome)
