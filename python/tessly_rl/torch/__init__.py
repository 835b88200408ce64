"""The torch side of tessly_rl (extra "train"): the policy and value network, the exact
categorical distribution over the legal actions, and checkpoints. Not imported by
``import tessly_rl``."""

from __future__ import annotations

try:
    import torch  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.torch needs torch: pip install 'tessly-rl[train]'") from error

from .checkpoint import export_numpy, load_checkpoint, numpy_weights, save_checkpoint
from .distribution import LegalCategorical
from .net import TesslyNet, split_observation

__all__ = [
    "LegalCategorical",
    "TesslyNet",
    "export_numpy",
    "load_checkpoint",
    "numpy_weights",
    "save_checkpoint",
    "split_observation",
]
