"""Argument checks, defaults and registration shared by the environments."""

from __future__ import annotations

import operator
import sys
from collections.abc import Iterable
from typing import Any

from ._tessly import PyTessly
from .facts import REWARD_MODES, WORST_OUTCOME

RENDER_MODES = ("ansi", "human", "rgb_array")


def unknown_choice(kind: str, value: Any, accepted: Iterable[Any]) -> ValueError:
    """The error for a `value` that is none of the `accepted` ones, naming them."""
    names = ", ".join(repr(a) for a in accepted)
    return ValueError(f"Unknown {kind} {value!r}; accepted: {names}")


def check_choice(kind: str, value: Any, accepted: Iterable[Any]) -> None:
    """Raises ValueError naming the accepted values unless `value` is one of them."""
    accepted = tuple(accepted)
    if value not in accepted:
        raise unknown_choice(kind, value, accepted)


def check_int(name: str, value: Any, *, minimum: int | None = None, maximum: int | None = None) -> int:
    """`value` as an int: ints and numpy integers are accepted, bools, floats and everything
    else refused with TypeError; outside [minimum, maximum] is ValueError."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    try:
        number = operator.index(value)
    except TypeError:  # numpy's bool has an __index__ that refuses
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if (minimum is not None and number < minimum) or (maximum is not None and number > maximum):
        low = "" if minimum is None else f"{minimum}"
        high = "" if maximum is None else f"{maximum}"
        raise ValueError(f"{name} must be in {low}..{high}, got {number}")
    return number


def int_choice(kind: str, value: Any, accepted: Iterable[int]) -> int:
    """`value` as an int (see `check_int`), which must be one of the `accepted` ones."""
    number = check_int(kind, value)
    check_choice(kind, number, accepted)
    return number


def check_modes(reward_mode: str, render_mode: str | None) -> None:
    check_choice("reward mode", reward_mode, REWARD_MODES)
    check_choice("render mode", render_mode, (None, *RENDER_MODES))


def default_illegal_reward(reward_mode: str) -> float:
    """One below the worst final value of the mode, so an illegal move is worse than any loss."""
    check_choice("reward mode", reward_mode, REWARD_MODES)
    return WORST_OUTCOME[reward_mode] - 1.0


def game_from_options(options: dict[str, Any] | None) -> PyTessly:
    """A new game, or the one saved in ``options["state"]`` (bytes from `PyTessly.to_bytes`)."""
    state = (options or {}).get("state")
    return PyTessly() if state is None else PyTessly.from_bytes(state)


GYMNASIUM_ID = "tessly_rl/Tessly-v0"


def register_gymnasium_env() -> None:
    """Registers `SingleAgentEnv` (and `VectorEnv` as its vector entry point) as GYMNASIUM_ID
    if Gymnasium has been imported, without importing it (or the environments) otherwise."""
    gymnasium = sys.modules.get("gymnasium")
    if gymnasium is not None and hasattr(gymnasium, "register") and GYMNASIUM_ID not in gymnasium.registry:
        gymnasium.register(
            id=GYMNASIUM_ID,
            entry_point="tessly_rl.envs.single_agent:SingleAgentEnv",
            vector_entry_point="tessly_rl.envs.vector:VectorEnv",
        )
