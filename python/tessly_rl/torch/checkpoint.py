"""Checkpoints of a `TesslyNet` (torch files) and their export to numpy weights for the
torch-free agent; every file is written to a temporary file beside it, then renamed."""

from __future__ import annotations

import io
import os
import tempfile
from typing import Any

import numpy as np
import torch

from .net import TesslyNet

CHECKPOINT_FORMAT = 1


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes `data` to `path` through a temporary file in the same directory and a rename,
    so that `path` holds either its old contents or all of the new ones."""
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-", suffix=os.path.basename(path))
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        # mkstemp makes the file private; give it the permissions of any new file here.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def save_checkpoint(path: str | os.PathLike[str], net: TesslyNet, **meta: Any) -> None:
    """Saves the network's weights and hyper-parameters, with `meta` (JSON-like values,
    say the trainer's step and optimiser state), as a torch file."""
    buffer = io.BytesIO()
    state = {k: v.detach().cpu() for k, v in net.state_dict().items()}
    torch.save({"format": CHECKPOINT_FORMAT, "hyper": dict(net.hyper), "state_dict": state, "meta": meta}, buffer)
    write_atomically(path, buffer.getvalue())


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
    """The network as the arrays that `tessly_rl.learned.NumpyNet` reads: every weight as
    float32 under its state-dict name, and the hyper-parameters as int64 scalars."""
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
    write_atomically(path, buffer.getvalue())
