"""Checkpoints of a `TesslyNet` (torch files) and their export to numpy weights for the
torch-free agent; every file is written whole or not at all (`atomic_write`)."""

from __future__ import annotations

import io
import os
from typing import Any

import numpy as np
import torch

from .._files import atomic_write
from .net import TesslyNet

CHECKPOINT_FORMAT = 1


def save_checkpoint(path: str | os.PathLike[str], net: TesslyNet, **meta: Any) -> None:
    """Saves the network's weights and hyper-parameters, with `meta` (JSON-like values,
    say the trainer's step and optimiser state), as a torch file."""
    buffer = io.BytesIO()
    state = {k: v.detach().cpu() for k, v in net.state_dict().items()}
    torch.save({"format": CHECKPOINT_FORMAT, "hyper": dict(net.hyper), "state_dict": state, "meta": meta}, buffer)
    atomic_write(path, buffer.getvalue())


def load_checkpoint(path: str | os.PathLike[str]) -> tuple[TesslyNet, dict[str, Any]]:
    """The network saved by `save_checkpoint` (in eval mode) and its meta data."""
    saved = torch.load(os.fspath(path), map_location="cpu", weights_only=False)
    if not isinstance(saved, dict) or saved.get("format") != CHECKPOINT_FORMAT:
        raise ValueError(f"{os.fspath(path)!r} is not a tessly_rl network checkpoint")
    net = TesslyNet(**saved["hyper"])
    net.load_state_dict(saved["state_dict"])
    net.eval()
    return net, dict(saved["meta"])


def numpy_weights(net: TesslyNet) -> dict[str, np.ndarray]:
    """The network as the arrays that `tessly_rl.agents.learned.NumpyNet` reads: every
    weight as float32 under its state-dict name, and the hyper-parameters as int64 scalars."""
    arrays = {name: value.detach().cpu().numpy().astype(np.float32) for name, value in net.state_dict().items()}
    arrays.update({f"hyper.{key}": np.array(value, dtype=np.int64) for key, value in net.hyper.items()})
    return arrays


def export_numpy(path: str | os.PathLike[str], net: TesslyNet) -> None:
    """Writes the network's weights and hyper-parameters as a compressed .npz for the
    torch-free agent (``policy:PATH.npz``, the shipped "learned")."""
    buffer = io.BytesIO()
    # Through Any: numpy's stubs type the keyword arrays as its own options.
    save: Any = np.savez_compressed
    save(buffer, **numpy_weights(net))
    atomic_write(path, buffer.getvalue())
