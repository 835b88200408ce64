"""Stable-Baselines3 support: `SB3VecEnv`, N games in one process for SB3's algorithms, and
`TesslyPolicy`, a policy for sb3-contrib's MaskablePPO built for the 36,400 actions, the
rollout buffers that keep its masks as bools (`MaskDictRolloutBuffer`), and
`model_opponent`, a trained model as a batched opponent.

Needs the "sb3" extra (stable-baselines3 and sb3-contrib, which bring torch: install
``torch==2.13.0`` first where that is the CPU build). Nothing of it is imported by
``import tessly_rl``.
"""

from __future__ import annotations

try:
    import sb3_contrib  # noqa: F401
    import stable_baselines3  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.sb3 needs Stable-Baselines3 and sb3-contrib: pip install 'tessly-rl[sb3]'") from error

from .buffers import MaskDictRolloutBuffer, MaskRolloutBuffer, mask_rollout_buffer
from .opponent import model_opponent
from .policy import LegalCategoricalDistribution, TesslyPolicy
from .vec_env import SB3VecEnv

__all__ = [
    "LegalCategoricalDistribution",
    "MaskDictRolloutBuffer",
    "MaskRolloutBuffer",
    "SB3VecEnv",
    "TesslyPolicy",
    "mask_rollout_buffer",
    "model_opponent",
]
