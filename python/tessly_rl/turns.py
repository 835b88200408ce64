"""Turn handling shared by the agents, the environments, the play server, the benchmarks
and the tests: the one loop that moves the seats a caller does not play, and the one
error for an illegal action.

This module needs only the standard library when imported (the package imports it
eagerly); numpy comes in with the first observation an agent asks for.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from . import _batch
from ._tessly import PyTessly

if TYPE_CHECKING:
    from .observation import Observation

# What an agent is, to the loop and to every opponent or match player: an `Observation` in,
# an action index (or None) out; or, with ``takes_game = True``, the game in (`agent_action`).
AgentFn = Callable[["Observation"], int | None] | Callable[[PyTessly], int | None]

# One ply as the loop made it: the seat that moved and its action, None for a pass.
Ply = tuple[int, int | None]


class IllegalActionError(AssertionError):
    """An action the game refused: not a legal placement for the seat to move (or a pass
    by a seat that can still move). The game is unchanged. It is an AssertionError, the
    error `PyTessly.step` raises, so code that catches that keeps working; ``seat`` and
    ``action`` say what was refused."""

    def __init__(self, seat: int, action: Any, reason: str) -> None:
        super().__init__(f"Invalid action {action!r} for seat {seat}: {reason}")
        self.seat = seat
        self.action = action


def step_or_raise(game: PyTessly, action: int | None) -> None:
    """Steps `game` with `action`, raising IllegalActionError (chained to the game's own
    AssertionError) if the game refuses it; the game is then unchanged."""
    seat = game.agent_selection
    try:
        game.step(action)
    except AssertionError as error:
        if isinstance(error, IllegalActionError):  # from a game that wraps another
            raise
        reason = str(error).removeprefix("Invalid action: ")
        raise IllegalActionError(seat, action, reason) from error


def agent_action(agent: Any, game: Any, seat: int) -> int | None:
    """What `agent` plays for `seat` of `game` (a `PyTessly`, or a game with its members such
    as a `RecordingGame`): called with the game when it declares ``takes_game``, else with
    the seat's `Observation`."""
    if getattr(agent, "takes_game", False):
        return agent(game)  # type: ignore[no-any-return]
    from .observation import Observation  # numpy, only once an agent looks

    return agent(Observation(game.observe(seat)))  # type: ignore[no-any-return]


def play_until(game: PyTessly, agents: Mapping[int, AgentFn]) -> list[Ply]:
    """Plays `game` until a seat without an agent in `agents` (seat -> policy) can move, or
    the match is over, and returns the plies made, in order.

    Every seat out of moves passes when it comes up, without asking its agent (whether it
    has one or not); a seat with an agent moves through `agent_action`. With an agent for
    every seat this plays the match to its end; with none it only passes the done seats.
    An action the game refuses raises IllegalActionError, with a note naming the agent;
    the plies before it stay made.
    """
    plies: list[Ply] = []
    while not game.is_over:
        seat = game.agent_selection
        if game.terminations[seat]:
            game.step(None)
            plies.append((seat, None))
            continue
        agent = agents.get(seat)
        if agent is None:
            break
        action = agent_action(agent, game, seat)
        try:
            step_or_raise(game, action)
        except IllegalActionError as error:
            error.add_note(f"chosen by {agent!r} for seat {seat}: {action!r}")
            raise
        plies.append((seat, action))
    return plies


_pass_done_seats = _batch.pass_done_seats


def pass_done_seats(game: PyTessly) -> int:
    """Steps every done seat that comes up with no action (a pass), until a seat that can
    move is selected or the match is over. Returns the number of passes."""
    try:
        return _pass_done_seats(game)  # a PyTessly: the engine's own loop
    except TypeError:  # a game that wraps one, stepped through its own members
        return len(play_until(game, {}))
