"""Compatibility names for the batched Gymnasium environment, which now lives in
`tessly_rl.envs.vector`; kept so that older imports still work."""

from ..envs.vector import (
    NATIVE_AUTORESET,
    OBSERVATION_FORMS,
    BatchedBox,
    VectorEnv,
    batched_space,
    observation_space,
    opponent_names,
)

__all__ = [
    "NATIVE_AUTORESET",
    "OBSERVATION_FORMS",
    "BatchedBox",
    "VectorEnv",
    "batched_space",
    "observation_space",
    "opponent_names",
]
