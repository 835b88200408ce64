"""The shape of a network: its hyper-parameters, checked within bounds, and the arrays a
network of them has. Both the numpy forward pass (`tessly_rl.network`) and the torch module
(`tessly_rl.torch.net`) take them from here."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from .facts import ACTION_GRID_SHAPE, BOARD_PLANES, NUM_CONSTANTS

# Bounds of a network. The shipped network (64 channels, 6 layers) has
# 0.22 M weights in a 0.8 MB file; these leave room for far larger ones and refuse a file
# that would take minutes or all the memory to read or to build.
HYPER_LIMITS = {"conv_channels": 1024, "conv_layers": 128, "value_hiddens": 8192}
# The value head's outputs: the mover's value alone, or every seat's in the mover's frame
# ([0] the mover, then the seats after it in turn order). Weights without the setting
# (every file written before the four-seat head) have one.
VALUE_OUTPUTS = (1, 4)
MAX_PARAMETERS = 1 << 25  # 32 M weights, 128 MB as float32


def check_hyper(hyper: Mapping[str, Any]) -> dict[str, int]:
    """The hyper-parameters of a network (`HYPER_LIMITS` names them), each checked as a
    whole number within its limit and the network within `MAX_PARAMETERS`, and
    ``value_outputs`` (1 when absent) one of `VALUE_OUTPUTS`; ValueError otherwise."""
    hyper = dict(hyper)
    outputs = hyper.pop("value_outputs", 1)
    unknown = sorted(set(hyper) - set(HYPER_LIMITS))
    missing = sorted(set(HYPER_LIMITS) - set(hyper))
    if unknown or missing:
        parts = ([f"unknown hyper-parameters {', '.join(unknown)}"] if unknown else []) + (
            [f"missing hyper-parameters {', '.join(missing)}"] if missing else []
        )
        raise ValueError("; ".join(parts))
    checked: dict[str, int] = {}
    for name, limit in HYPER_LIMITS.items():
        value = hyper[name]
        if isinstance(value, bool | np.bool_) or not isinstance(value, int | np.integer) or not 1 <= value <= limit:
            raise ValueError(f"{name} must be a whole number in 1..{limit}, got {value!r}")
        checked[name] = int(value)
    if (
        isinstance(outputs, bool | np.bool_)
        or not isinstance(outputs, int | np.integer)
        or outputs not in VALUE_OUTPUTS
    ):
        raise ValueError(f"value_outputs must be one of {', '.join(map(str, VALUE_OUTPUTS))}, got {outputs!r}")
    checked["value_outputs"] = int(outputs)
    total = sum(math.prod(shape) for shape in weight_shapes(checked).values())
    if total > MAX_PARAMETERS:
        raise ValueError(f"a network of {checked} would have {total:,} weights, more than {MAX_PARAMETERS:,}")
    return checked


def weight_shapes(hyper: Mapping[str, int]) -> dict[str, tuple[int, ...]]:
    """Every array of a `TesslyNet` with these hyper-parameters, by state-dict name, and its shape."""
    width, hiddens, outputs = hyper["conv_channels"], hyper["value_hiddens"], hyper.get("value_outputs", 1)
    shapes: dict[str, tuple[int, ...]] = {
        "stem.weight": (width, BOARD_PLANES, 3, 3),
        "stem.bias": (width,),
        "constants.weight": (width, NUM_CONSTANTS),
        "constants.bias": (width,),
    }
    for i in range(hyper["conv_layers"] - 1):
        shapes[f"blocks.{i}.weight"] = (width, width, 3, 3)
        shapes[f"blocks.{i}.bias"] = (width,)
    shapes.update(
        {
            "policy_head.weight": (ACTION_GRID_SHAPE[0], width, 1, 1),
            "policy_head.bias": (ACTION_GRID_SHAPE[0],),
            "value_hidden.weight": (hiddens, 2 * width),
            "value_hidden.bias": (hiddens,),
            "value_out.weight": (outputs, hiddens),
            "value_out.bias": (outputs,),
        }
    )
    return shapes
