"""Checkpoints of a `TesslyNet` (torch files) and their export to numpy weights for the
torch-free agent; every file is written whole or not at all (`atomic_write`).

A checkpoint is read with torch's ``weights_only`` unpickler: tensors, dicts, lists,
tuples, numbers, strings and None, and nothing that could run code. It is checked as
the numpy weights are (`tessly_rl.network`): a regular file within the size
limits, its archive's declared sizes bounded before anything is read, the
hyper-parameters within their limits before a network is built, and exactly that
network's arrays, of their shapes and finite. Every fault is one ValueError naming the
file and the fault."""

from __future__ import annotations

import io
import os
import pickle
import re
import zipfile
from typing import Any

import numpy as np
import torch

from .._files import atomic_write
from ..network import check_archive, checked_weights, open_regular_file
from .net import TesslyNet

CHECKPOINT_FORMAT = 1


def save_checkpoint(path: str | os.PathLike[str], net: TesslyNet, **meta: Any) -> None:
    """Saves the network's weights and hyper-parameters, with `meta` (JSON-like values,
    say the trainer's step and optimiser state), as a torch file."""
    buffer = io.BytesIO()
    state = {k: v.detach().cpu() for k, v in net.state_dict().items()}
    torch.save({"format": CHECKPOINT_FORMAT, "hyper": dict(net.hyper), "state_dict": state, "meta": meta}, buffer)
    atomic_write(path, buffer.getvalue())


def _refusal(error: BaseException) -> str:
    """One line for what torch's loader refused: the object a hostile file names, or the
    first line of the error."""
    text = str(error)
    found = re.search(r"Unsupported global: GLOBAL (\S+)", text) or re.search(r"Unsupported operand \S+", text)
    if found:
        name = found.group(1) if found.lastindex else found.group(0)
        return f"it holds objects other than tensors and plain values ({name}), which are never loaded"
    first = text.strip().splitlines()[0] if text.strip() else type(error).__name__
    return first[:300]


def load_checkpoint(path: str | os.PathLike[str]) -> tuple[TesslyNet, dict[str, Any]]:
    """The network saved by `save_checkpoint` (in eval mode) and its meta data; ValueError
    naming the file and the fault for a file that is not such a checkpoint."""
    name = repr(os.fspath(path))
    with open_regular_file(path, "checkpoint") as file:
        try:
            with zipfile.ZipFile(file) as archive:
                check_archive(archive)
        except zipfile.BadZipFile as error:
            raise ValueError(f"Cannot read the checkpoint {name}: not a torch checkpoint archive ({error})") from None
        except ValueError as error:
            raise ValueError(f"Cannot read the checkpoint {name}: {error}") from None
        file.seek(0)
        try:
            saved = torch.load(file, map_location="cpu", weights_only=True)
        except pickle.UnpicklingError as error:
            raise ValueError(f"Refused the checkpoint {name}: {_refusal(error)}") from None
        except Exception as error:  # torch raises many kinds for a damaged archive
            raise ValueError(f"Cannot read the checkpoint {name}: {_refusal(error)}") from None
    if not isinstance(saved, dict) or saved.get("format") != CHECKPOINT_FORMAT:
        raise ValueError(f"{name} is not a tessly_rl network checkpoint")
    hyper, state, meta = saved.get("hyper"), saved.get("state_dict"), saved.get("meta", {})
    if not isinstance(hyper, dict) or not isinstance(state, dict) or not isinstance(meta, dict):
        raise ValueError(f"{name} is not a tessly_rl network checkpoint: no hyper-parameters, weights and meta data")
    if not all(isinstance(value, torch.Tensor) for value in state.values()):
        raise ValueError(f"Cannot use the checkpoint {name}: its state dict holds values that are not tensors")
    try:
        arrays: dict[str, Any] = {f"hyper.{key}": np.asarray(value) for key, value in hyper.items()}
        arrays.update({key: value.detach().numpy() for key, value in state.items()})
        checked, _ = checked_weights(arrays)
    except (ValueError, TypeError, RuntimeError) as error:  # TypeError: a dtype numpy lacks (bfloat16)
        raise ValueError(f"Cannot use the checkpoint {name}: {error}") from None
    net = TesslyNet(**checked)
    net.load_state_dict(state)
    net.eval()
    return net, dict(meta)


def numpy_weights(net: TesslyNet) -> dict[str, np.ndarray]:
    """The network as the arrays that `tessly_rl.network.NumpyNet` reads: every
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
