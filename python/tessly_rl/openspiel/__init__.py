"""The game as an OpenSpiel Python game (extra "openspiel"): importing this package
registers it with pyspiel as "tessly_rl" (`game`)."""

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
