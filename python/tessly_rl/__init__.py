"""A fast four-player polyomino placement game for reinforcement-learning research.

`PyTessly` is the game and `Observation` one agent's view of it as numpy arrays.
`env` / `raw_env` (PettingZoo AEC, needs the "pettingzoo" extra), `SingleAgentEnv` and
`VectorEnv` (Gymnasium, needs the "gymnasium" extra, registered as "tessly_rl/Tessly-v0")
and `SelfPlayBatch` need more; `parallel_env` is the PettingZoo parallel form, and `train`
(`tessly_rl.training.trainer.train`, the "train" extra) trains a policy network. Every
name but the game's classes and those of `turns` is imported on first use, so that the
extension module and `PyTessly` need only the standard library, and the rest of the core
numpy.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import importlib.util
from typing import TYPE_CHECKING, Any

from ._options import GYMNASIUM_ID, register_gymnasium_env
from ._tessly import PyObservation, PyTessly
from .turns import IllegalActionError, pass_done_seats, play_until

if TYPE_CHECKING:
    from .agents.baselines import GreedyAgent, LookaheadAgent, MCTSAgent, RandomAgent, play_match
    from .agents.registry import make_agent
    from .envs.aec import env, raw_env
    from .envs.parallel import parallel_env
    from .envs.selfplay import SelfPlayBatch, SelfPlayState
    from .envs.single_agent import SingleAgentEnv
    from .envs.vector import VectorEnv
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
        legal_actions,
        piece_of_action,
    )
    from .training.trainer import train

# The one version number is the distribution's, set in pyproject.toml.
__version__ = importlib.metadata.version("tessly-rl")

# With Gymnasium already imported, gymnasium.make(GYMNASIUM_ID) works after importing this
# package; importing `SingleAgentEnv` registers it in any case.
register_gymnasium_env()

# The names defined in submodules, imported on first use: the extension module needs
# nothing beyond the standard library, and `import tessly_rl._tessly` runs this file, so
# nothing here may need numpy (or the extras) before one of these names is asked for.
_LAZY = {
    **dict.fromkeys(("GreedyAgent", "LookaheadAgent", "MCTSAgent", "RandomAgent", "play_match"), "agents.baselines"),
    "make_agent": "agents.registry",
    **dict.fromkeys(
        (
            "ACTION_GRID_SHAPE",
            "ACTION_PIECE",
            "ACTION_SIZE",
            "CHANNELS",
            "NUM_ACTIONS",
            "PIECE_NAMES",
            "PIECE_SIZES",
            "REWARD_MODES",
            "Observation",
            "decode_action",
            "legal_actions",
            "piece_of_action",
        ),
        "observation",
    ),
    "env": "envs.aec",
    "raw_env": "envs.aec",
    "parallel_env": "envs.parallel",
    "train": "training.trainer",
    "SingleAgentEnv": "envs.single_agent",
    "VectorEnv": "envs.vector",
    "SelfPlayBatch": "envs.selfplay",
    "SelfPlayState": "envs.selfplay",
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
    "IllegalActionError",
    "LookaheadAgent",
    "MCTSAgent",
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
    "legal_actions",
    "make_agent",
    "parallel_env",
    "pass_done_seats",
    "piece_of_action",
    "play_match",
    "play_until",
    "raw_env",
    "train",
]

# The extra to name when a lazy name's module needs one that is not installed, for the
# modules whose own imports do not say so.
_EXTRA_OF = {"training.trainer": "train"}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is not None:
        try:
            imported = importlib.import_module(f".{module}", __name__)
        except ModuleNotFoundError as error:
            extra = _EXTRA_OF.get(module)
            if extra is None or error.name is None or error.name.startswith(__name__):
                raise
            raise ImportError(f"tessly_rl.{name} needs {error.name}: pip install 'tessly-rl[{extra}]'") from error
        value = getattr(imported, name)
    elif not name.startswith("_") and importlib.util.find_spec(f"{__name__}.{name}") is not None:
        # A submodule, such as `tessly_rl.render`, reached as an attribute before its import.
        value = importlib.import_module(f".{name}", __name__)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
