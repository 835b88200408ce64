"""The game as an OpenSpiel Python game (extra "openspiel"): importing this package
registers it with pyspiel as "tessly_rl" (`game`)."""

try:
    import pyspiel  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.openspiel needs OpenSpiel's pyspiel: pip install 'tessly-rl[openspiel]'") from error

from .game import (
    DEFAULT_REWARD_MODE,
    GAME_PARAMETERS,
    GAME_TYPE,
    OBSERVATION_SHAPE,
    SHORT_NAME,
    PlanesObserver,
    TesslyGame,
    TesslyState,
)

__all__ = [
    "DEFAULT_REWARD_MODE",
    "GAME_PARAMETERS",
    "GAME_TYPE",
    "OBSERVATION_SHAPE",
    "SHORT_NAME",
    "PlanesObserver",
    "TesslyGame",
    "TesslyState",
]
