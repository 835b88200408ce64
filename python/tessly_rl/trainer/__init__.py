"""Compatibility names for the trainer, which now lives in `tessly_rl.training.trainer`;
kept so that older imports still work."""

try:
    import gymnasium  # noqa: F401
    import torch  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError(f"tessly_rl.trainer needs {error.name}: pip install 'tessly-rl[train]'") from error

from ..training.trainer import (
    CHECKPOINT_NAME,
    CURVE_NAME,
    LOG_NAME,
    WEIGHTS_NAME,
    ReplayBuffer,
    SaveError,
    Snapshot,
    Timings,
    TrainConfig,
    Trainer,
    choose,
    curve_png,
    evaluate,
    greedy_labels,
    native_bf16,
    remove_stale_temporaries,
    strongest_policy,
    teacher_labels,
    train,
    widened_value_head,
)

__all__ = [
    "CHECKPOINT_NAME",
    "CURVE_NAME",
    "LOG_NAME",
    "WEIGHTS_NAME",
    "ReplayBuffer",
    "SaveError",
    "Snapshot",
    "Timings",
    "TrainConfig",
    "Trainer",
    "choose",
    "curve_png",
    "evaluate",
    "greedy_labels",
    "native_bf16",
    "remove_stale_temporaries",
    "strongest_policy",
    "teacher_labels",
    "train",
    "widened_value_head",
]
