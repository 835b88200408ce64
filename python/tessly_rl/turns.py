"""Turn handling shared by the agents, the environments, the benchmarks and the tests."""

from __future__ import annotations

from ._tessly import PyTessly


def pass_done_seats(game: PyTessly) -> int:
    """Steps every done seat that comes up with no action (a pass), until a seat that can
    move is selected or the match is over. Returns the number of passes."""
    passes = 0
    while not game.is_over and game.terminations[game.agent_selection]:
        game.step(None)
        passes += 1
    return passes
