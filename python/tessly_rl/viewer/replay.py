"""The replay viewer: a record as one self-contained HTML page."""

from __future__ import annotations

import os
from typing import Any

from .._files import atomic_write
from ..observation import ORIENTATION_PIECE, decode_action
from ..record import Record
from .geometry import action_cells
from .pages import asset, common_data, fill, position


def replay_data(record: Record) -> dict[str, Any]:
    """Everything the viewer shows: the start position, then every ply with the cells it
    placed (absolute frame), its piece, and the scores and done flags after it."""
    game = record.replay(0)
    start = position(game)
    plies = []
    for seat, action in record.plies:
        game.step(action)
        entry: dict[str, Any] = {"seat": seat, "action": action, "piece": None, "cells": None}
        if action is not None:
            entry["piece"] = int(ORIENTATION_PIECE[decode_action(action)[0]])
            entry["cells"] = [list(cell) for cell in action_cells(action, seat)]
        entry["scores"] = game.scores
        entry["done"] = game.terminations
        plies.append(entry)
    return {**common_data(), "agents": record.agents, "start": start, "plies": plies, "over": game.is_over}


def replay_html(record: Record, title: str = "Match replay") -> str:
    """The record as one HTML page that needs no other file and no network."""
    scripts = {"BOARD_JS": asset("board.js"), "REPLAY_JS": asset("replay.js")}
    return fill("replay.html", title, replay_data(record), scripts)


def write_replay_html(record: Record, path: str | os.PathLike[str], title: str = "Match replay") -> None:
    """Writes `replay_html(record, title)` to `path` (whole or not at all)."""
    atomic_write(path, replay_html(record, title))
