"""A fast four-player polyomino placement game for reinforcement-learning research.

`PyTessly` is the game and `Observation` one agent's view of it as numpy arrays.
`env` / `raw_env` (PettingZoo AEC, needs the "pettingzoo" extra), `SingleAgentEnv` and
`VectorEnv` (Gymnasium, needs the "gymnasium" extra, registered as "tessly_rl/Tessly-v0")
and `SelfPlayBatch` are imported on first use, so that the core package needs numpy only.
"""

from __future__ import annotations

import importlib
from typing import Any

from ._options import GYMNASIUM_ID, register_gymnasium_env
from ._tessly import PyObservation, PyTessly
from .agents import GreedyAgent, RandomAgent, make_agent, play_match
from .turns import pass_done_seats
from .observation import (
    ACTION_GRID_SHAPE,
    ACTION_PIECE,
    ACTION_SIZE,
    CHANNELS,
    NUM_ACTIONS,
    PIECE_NAMES,
    PIECE_SIZES,
    REWARD_MODES,
    Observation,
    decode_action,
    piece_of_action,
)

__version__ = "0.1.0"

# With Gymnasium already imported, gymnasium.make(GYMNASIUM_ID) works after importing this
# package; importing `SingleAgentEnv` registers it in any case.
register_gymnasium_env()

_LAZY = {
    "env": "aec_env",
    "raw_env": "aec_env",
    "SingleAgentEnv": "single_agent",
    "VectorEnv": "vector",
    "SelfPlayBatch": "selfplay",
    "SelfPlayState": "selfplay",
}

__all__ = [
    "ACTION_GRID_SHAPE",
    "ACTION_PIECE",
    "ACTION_SIZE",
    "CHANNELS",
    "GYMNASIUM_ID",
    "NUM_ACTIONS",
    "PIECE_NAMES",
    "PIECE_SIZES",
    "REWARD_MODES",
    "GreedyAgent",
    "Observation",
    "PyObservation",
    "PyTessly",
    "RandomAgent",
    "SelfPlayBatch",
    "SelfPlayState",
    "SingleAgentEnv",
    "VectorEnv",
    "decode_action",
    "env",
    "make_agent",
    "pass_done_seats",
    "piece_of_action",
    "play_match",
    "raw_env",
]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
