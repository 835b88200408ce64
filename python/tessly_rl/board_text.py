"""Compatibility names for the narrow terminal board, which now lives in `tessly_rl.render`
(as `narrow_board_text` and `seat_legend`); kept so that older imports still work."""

from __future__ import annotations

from .render import EMPTY, SEAT_LETTERS, colour_wanted
from .render import narrow_board_text as narrow_board
from .render import seat_legend as legend

__all__ = ["EMPTY", "SEAT_LETTERS", "colour_wanted", "legend", "narrow_board"]
