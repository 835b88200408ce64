"""The policy and value network over the board planes, and the split of observations into
its two inputs."""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from torch import Tensor, nn

from .._network_shape import check_hyper
from ..facts import BOARD_PLANES, NUM_CONSTANTS, NUM_ORIENTATIONS
from ..observation import network_inputs


class TesslyNet(nn.Module):
    """Convolutions over the 12 board planes, with the 88 constants as one vector.

    The stem is a 3 x 3 convolution of the board plus a linear map of the constants added
    at every cell; ``conv_layers - 1`` residual 3 x 3 convolutions follow (each
    ``x = relu(x + conv(x))``), all ``conv_channels`` wide, keeping the 20 x 20 board.
    The policy head is a 1 x 1 convolution to 91 channels, one per orientation, flattened
    so that logit ``orientation * 400 + row * 20 + col`` is exactly that action index. The
    value head pools the features (mean and max over the board) into an MLP with one
    hidden layer of ``value_hiddens`` and a linear output of ``value_outputs``: with one,
    an estimate of the mover's final value in the reward mode it was trained on (the
    "rank" value, 0 to 1); with four, every seat's, in the mover's frame ([0] the mover,
    then the seats after it in turn order).
    """

    def __init__(
        self, conv_channels: int = 64, conv_layers: int = 6, value_hiddens: int = 128, value_outputs: int = 1
    ) -> None:
        super().__init__()
        # Within the bounds every weight file is held to, so that no size builds for minutes.
        self.hyper = check_hyper(
            {
                "conv_channels": conv_channels,
                "conv_layers": conv_layers,
                "value_hiddens": value_hiddens,
                "value_outputs": value_outputs,
            }
        )
        width = conv_channels
        self.stem = nn.Conv2d(BOARD_PLANES, width, 3, padding=1)
        self.constants = nn.Linear(NUM_CONSTANTS, width)
        self.blocks = nn.ModuleList(nn.Conv2d(width, width, 3, padding=1) for _ in range(conv_layers - 1))
        self.policy_head = nn.Conv2d(width, NUM_ORIENTATIONS, 1)
        self.value_hidden = nn.Linear(2 * width, value_hiddens)
        self.value_out = nn.Linear(value_hiddens, value_outputs)

    def features(self, board: Tensor, constants: Tensor) -> Tensor:
        """(B, conv_channels, 20, 20) features of channels-last board planes and constants."""
        x = board.permute(0, 3, 1, 2).float()
        x = torch.relu(self.stem(x) + self.constants(constants.float())[:, :, None, None])
        for conv in self.blocks:
            x = torch.relu(x + conv(x))
        return x

    def heads(self, features: Tensor) -> tuple[Tensor, Tensor]:
        """Logits (B, 36400) and values, (B,) or (B, 4) (`forward`), of the features."""
        logits = self.policy_head(features).flatten(1)
        pooled = torch.cat([features.mean(dim=(2, 3)), features.amax(dim=(2, 3))], dim=1)
        value = self.value_out(torch.relu(self.value_hidden(pooled)))
        return logits, value.squeeze(1) if self.hyper["value_outputs"] == 1 else value

    def forward(self, board: Tensor, constants: Tensor) -> tuple[Tensor, Tensor]:
        """``board`` (B, 20, 20, 12) uint8 or float, ``constants`` (B, 88): logits
        (B, 36400) float32 in action-index order, and values float32: (B,) with one value
        output, (B, 4) with four."""
        return self.heads(self.features(board, constants))


def _tensor(value: Any) -> Tensor:
    return value if isinstance(value, Tensor) else torch.from_numpy(np.ascontiguousarray(value))


def _cat(tensors: Any, axis: int) -> Tensor:
    return torch.cat(tensors, dim=axis)


def split_observation(obs: Any) -> tuple[Tensor, Tensor]:
    """The network's inputs, ``board`` (B, 20, 20, 12) and ``constants`` (B, 88) float32,
    from a batch of observations: the compact dict (``board`` (B, 20, 20, 12), ``pieces``
    (B, 4, 21), ``done`` (B, 4)) or the full planes (B, 20, 20, 100), numpy or torch. A
    single observation (without the batch axis) gives a batch of one. The board keeps its
    dtype (uint8 stays uint8: the network converts it). The split is numpy's
    `network_inputs`, on tensors."""
    board, constants = network_inputs(obs, concatenate=_cat, as_array=_tensor)
    return board, constants.float()
