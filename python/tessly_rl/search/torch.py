"""A torch module as the guided search's evaluator (needs the train extra's torch)."""

from __future__ import annotations

from typing import Any

import numpy as np

try:
    import torch
except ImportError as error:  # pragma: no cover - depends on the install
    raise ImportError(
        f"tessly_rl.search.torch needs torch, which the train extra installs "
        f"(pip install torch==2.13.0 'tessly-rl[train]'): {error}"
    ) from None

from ..torch.net import split_observation
from .core import LeafBatch
from .evaluators import network_judgement


class TorchEvaluator:
    """Judges leaves with `module` (a `TesslyNet`, or any module taking (board, constants)
    tensors and returning (logits (B, 36400), value (B,) or (B, 4))), under no_grad on
    `device`, the leaves' tensors made there."""

    def __init__(self, module: Any, device: str | torch.device = "cpu") -> None:
        self.module = module
        self.device = torch.device(device)

    def __call__(self, leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        was_training = bool(getattr(self.module, "training", False))
        self.module.eval()
        try:
            with torch.no_grad():
                board, constants = split_observation(dict(leaves.observation))
                logits, value = self.module(board.to(self.device), constants.to(self.device))
        finally:
            if was_training:
                self.module.train()
        return network_judgement(logits.float().cpu().numpy(), value.float().cpu().numpy(), leaves)
