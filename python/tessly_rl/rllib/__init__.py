"""RLlib support: a multi-agent env, masking RLModules and a self-play PPO config.

Needs the "rllib" extra (``pip install 'tessly-rl[rllib]'``: Ray RLlib and torch); nothing
of it is imported by ``import tessly_rl``. In short::

    from tessly_rl.rllib import ppo_config
    algo = ppo_config(env_runners=2).build_algo()
    result = algo.train()
    print(result["env_runners"]["tessly"]["policy"]["shared"])  # mean rank, score, win_share
"""

from __future__ import annotations

try:
    import ray.rllib  # noqa: F401
    import torch  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.rllib needs Ray RLlib and torch: pip install 'tessly-rl[rllib]'") from error

from .config import (
    SHARED_POLICY,
    AgainstBaseline,
    SeatMapping,
    TesslyMetrics,
    ppo_config,
    seat_mapping,
)
from .env import AGENT_IDS, BASELINES, MASK_KEY, OBS_KEY, TesslyMultiAgentEnv, observation_space
from .module import DEFAULT_MODEL_CONFIG, BaselineRLModule, TesslyTorchRLModule

__all__ = [
    "AGENT_IDS",
    "BASELINES",
    "DEFAULT_MODEL_CONFIG",
    "MASK_KEY",
    "OBS_KEY",
    "SHARED_POLICY",
    "AgainstBaseline",
    "BaselineRLModule",
    "SeatMapping",
    "TesslyMetrics",
    "TesslyMultiAgentEnv",
    "TesslyTorchRLModule",
    "observation_space",
    "ppo_config",
    "seat_mapping",
]
