"""Torch RLModules for the game: a masked convolutional policy with a value head, and the
baseline agents as frozen modules."""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from ray.rllib.core.columns import Columns
from ray.rllib.core.distribution.distribution import Distribution
from ray.rllib.core.distribution.torch.torch_distribution import TorchCategorical
from ray.rllib.core.rl_module.apis import ValueFunctionAPI
from ray.rllib.core.rl_module.rl_module import RLModule
from ray.rllib.core.rl_module.torch import TorchRLModule
from ray.rllib.utils.torch_utils import FLOAT_MIN
from torch import nn

from .. import _batch
from ..agents import _ACTION_REACH, AGENTS, is_agent_name
from ..learned import network_agent
from ..observation import ACTION_GRID_SHAPE, ACTION_SIZE, CHANNELS, NUM_CHANNELS
from .env import MASK_KEY, OBS_KEY

# Channels of the planes that vary over the board (cells, corners, blocked of each agent);
# all later channels are constant planes.
_BOARD_PLANES = slice(0, CHANNELS["blocked"].stop)

# model_config keys of `TesslyTorchRLModule` and their defaults.
DEFAULT_MODEL_CONFIG: dict[str, Any] = {
    "conv_channels": 32,  # width of every convolution of the encoder
    "conv_layers": 3,  # number of 3 x 3 convolutions (each with a ReLU)
    "value_hiddens": 128,  # width of the value head's hidden layer
    "torch_threads": 1,  # torch.set_num_threads in the process that builds the module (0: leave it)
}


def _set_torch_threads(threads: int) -> None:
    # One thread is much faster for the 36,400-way head on a busy machine (see the README).
    if threads and torch.get_num_threads() != threads:
        torch.set_num_threads(threads)


def _masked(logits: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
    # FLOAT_MIN rather than -inf keeps every term finite; `MaskedCategorical` gives these
    # entries probability exactly 0.
    return logits.masked_fill(mask == 0, FLOAT_MIN)


# exp() below this underflows; clamping there first keeps torch on its fast vectorised path.
_EXP_FLOOR = -85.0


class MaskedCategorical(TorchCategorical):
    """A categorical distribution over logits whose illegal entries are FLOAT_MIN.

    Those entries get probability exactly 0 and are never sampled. Unlike torch's
    Categorical, nothing here takes exp() or logsumexp of the huge negative entries:
    over 36,400 actions that path of torch is some 20 times slower than the rest of the
    distribution. A row without any legal entry (a finished agent's last observation) is
    uniform, as it would be in torch's Categorical.
    """

    def __init__(self, logits: torch.Tensor | None = None, probs: torch.Tensor | None = None) -> None:
        if logits is None or probs is not None:
            raise ValueError("MaskedCategorical takes logits only")
        Distribution.__init__(self)
        self.logits = logits
        legal = logits > FLOAT_MIN / 2
        legal = legal | ~legal.any(dim=-1, keepdim=True)
        shifted = torch.where(legal, logits - logits.detach().amax(dim=-1, keepdim=True), 0.0)
        weights = torch.where(legal, shifted.clamp(min=_EXP_FLOOR).exp(), 0.0)
        total = weights.sum(dim=-1, keepdim=True)
        self.legal = legal
        self.probs = weights / total
        self.log_probs = torch.where(legal, shifted - total.log(), FLOAT_MIN)
        self._one_hot = None

    def _get_torch_distribution(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("MaskedCategorical computes its values itself")

    def logp(self, value: torch.Tensor, **kwargs: Any) -> torch.Tensor:
        return self.log_probs.gather(-1, value.long().unsqueeze(-1)).squeeze(-1)

    def entropy(self) -> torch.Tensor:
        return -torch.where(self.legal, self.probs * self.log_probs, 0.0).sum(dim=-1)

    def kl(self, other: Distribution) -> torch.Tensor:
        other_log_probs = other.log_probs if isinstance(other, MaskedCategorical) else other.logits.log_softmax(-1)
        return torch.where(self.legal, self.probs * (self.log_probs - other_log_probs), 0.0).sum(dim=-1)

    def sample(self, *, sample_shape: Any = None) -> torch.Tensor:
        if sample_shape:
            raise ValueError("MaskedCategorical draws one sample per row")
        # Inverse transform: the first index whose cumulative probability exceeds a uniform
        # draw; an entry of probability 0 adds nothing to the sum and so is never the first.
        cumulative = self.probs.detach().cumsum(dim=-1)
        draw = torch.rand(cumulative.shape[:-1] + (1,), device=cumulative.device) * cumulative[..., -1:]
        index = torch.searchsorted(cumulative, draw, right=True).clamp(max=cumulative.shape[-1] - 1)
        # Rounding in the sums could still land on an illegal entry: take the likeliest one then.
        landed = self.legal.gather(-1, index)
        if not bool(landed.all()):
            index = torch.where(landed, index, self.probs.detach().argmax(dim=-1, keepdim=True))
        return index.squeeze(-1)

    def rsample(self, *args: Any, **kwargs: Any) -> torch.Tensor:
        raise NotImplementedError("MaskedCategorical has no reparameterised samples")


class TesslyTorchRLModule(TorchRLModule, ValueFunctionAPI):
    """The policy and value of one agent, for PPO and other on-policy algorithms.

    The encoder is a stack of 3 x 3 convolutions over the 12 board planes (converted from
    uint8 to float here), which keeps the 20 x 20 board; the 88 constant planes (pieces
    held, agents done) enter as one vector through a linear layer added to the first
    convolution's output, which spares the convolution most of its input. The policy head is a 1 x 1 convolution
    to 91 channels, one per orientation, so its (91, 20, 20) output flattens to exactly the
    action grid; illegal actions are masked to a probability of zero before anything is
    sampled. The value head pools the features (mean and max) into a small MLP. Its
    model_config keys are those of `DEFAULT_MODEL_CONFIG`; others (RLlib's own) are ignored.
    """

    def setup(self) -> None:
        # RLlib adds keys of its own to model_config (vf_share_layers, ...): only ours count.
        config = {**DEFAULT_MODEL_CONFIG, **(self.model_config or {})}
        _set_torch_threads(int(config["torch_threads"]))
        width = int(config["conv_channels"])
        layers = int(config["conv_layers"])
        if width < 1 or layers < 1:
            raise ValueError(f"conv_channels and conv_layers must be at least 1, got {width}, {layers}")
        self.board_conv = nn.Conv2d(_BOARD_PLANES.stop, width, 3, padding=1)
        self.flags = nn.Linear(NUM_CHANNELS - _BOARD_PLANES.stop, width)
        rest: list[nn.Module] = []
        for _ in range(layers - 1):
            rest += [nn.Conv2d(width, width, 3, padding=1), nn.ReLU()]
        self.encoder = nn.Sequential(*rest)
        channels = width
        self.policy_head = nn.Conv2d(channels, ACTION_GRID_SHAPE[0], 1)
        hidden = int(config["value_hiddens"])
        self.value_head = nn.Sequential(nn.Linear(2 * channels, hidden), nn.ReLU(), nn.Linear(hidden, 1))

    def get_exploration_action_dist_cls(self) -> type[MaskedCategorical]:
        return MaskedCategorical

    def get_inference_action_dist_cls(self) -> type[MaskedCategorical]:
        return MaskedCategorical

    def get_train_action_dist_cls(self) -> type[MaskedCategorical]:
        return MaskedCategorical

    def _encode(self, batch: dict[str, Any]) -> torch.Tensor:
        planes = batch[Columns.OBS][OBS_KEY]
        # (batch, row, col, channel) uint8 -> (batch, channel, row, col) float.
        board = planes[..., _BOARD_PLANES].permute(0, 3, 1, 2).float()
        # The constant planes are the same at every cell: cell (0, 0) holds their values.
        flags = planes[:, 0, 0, _BOARD_PLANES.stop :].float()
        first = self.board_conv(board) + self.flags(flags)[:, :, None, None]
        features: torch.Tensor = self.encoder(torch.relu(first))
        return features

    def _logits(self, batch: dict[str, Any], features: torch.Tensor) -> torch.Tensor:
        return _masked(self.policy_head(features).flatten(1), batch[Columns.OBS][MASK_KEY])

    def _forward(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        return {Columns.ACTION_DIST_INPUTS: self._logits(batch, self._encode(batch))}

    def _forward_train(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        features = self._encode(batch)
        return {Columns.ACTION_DIST_INPUTS: self._logits(batch, features), Columns.EMBEDDINGS: features}

    def compute_values(self, batch: dict[str, Any], embeddings: Any = None) -> torch.Tensor:
        features = self._encode(batch) if embeddings is None else embeddings
        pooled = torch.cat([features.mean(dim=(2, 3)), features.amax(dim=(2, 3))], dim=1)
        values: torch.Tensor = self.value_head(pooled).squeeze(-1)
        return values


# Sort key of the greedy agent: the piece size first, then how far the placement's
# bounding box starts from the agent's corner (row + column, at most 38 < 64).
_GREEDY_KEY = ACTION_SIZE.astype(np.float64) * 64 + _ACTION_REACH


def _as_numpy(value: Any) -> np.ndarray:
    return value.cpu().numpy() if isinstance(value, torch.Tensor) else np.asarray(value)


class BaselineRLModule(RLModule):
    """A baseline agent as a frozen RLModule: "greedy" (model_config {"agent": "greedy"},
    the default), "random", "lookahead" or "mcts" (with model_config "simulations", by
    default the native default budget), or a trained network ("learned", "policy:PATH",
    its numpy forward pass). Greedy and random choose exactly as `GreedyAgent` /
    `RandomAgent` do, ties at random; the search agents choose natively from the position
    the observation's planes hold (`_batch.choose_observed`). It is no torch module and
    has no weights, so learners skip it: map seats to it as opponents and leave it out of
    policies_to_train."""

    def setup(self) -> None:
        config = dict(self.model_config or {})
        self.agent = config.get("agent", "greedy")
        # A trained network ("learned", "policy:PATH") plays its numpy forward pass.
        self.network = network_agent(self.agent) if is_agent_name(self.agent) and self.agent not in AGENTS else None
        if self.agent not in AGENTS and self.network is None:
            accepted = ", ".join(repr(name) for name in AGENTS)
            raise ValueError(f"Unknown agent {self.agent!r} for BaselineRLModule; accepted: {accepted}")
        self.budget: dict[str, Any] = {}
        if self.agent == "mcts" and config.get("simulations") is not None:
            self.budget["simulations"] = config["simulations"]
        self.rng = np.random.default_rng()

    def _forward(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        if self.network is not None:
            planes = _as_numpy(batch[Columns.OBS][OBS_KEY])
            legal = _as_numpy(batch[Columns.OBS][MASK_KEY]) != 0
            board, constants = planes[..., : _BOARD_PLANES.stop], planes[:, 0, 0, _BOARD_PLANES.stop :]
            return {Columns.ACTIONS: self.network.net.act(board, constants, legal).astype(np.int64)}
        if self.agent in ("lookahead", "mcts"):
            planes = np.ascontiguousarray(_as_numpy(batch[Columns.OBS][OBS_KEY]), dtype=np.uint8)
            seeds = self.rng.integers(2**63, size=len(planes))
            chosen = [
                _batch.choose_observed(row, self.agent, seed=int(seed), **self.budget)
                for row, seed in zip(planes, seeds, strict=True)
            ]
            return {Columns.ACTIONS: np.array([0 if a is None else a for a in chosen], np.int64)}
        mask = batch[Columns.OBS][MASK_KEY]
        legal = _as_numpy(mask) != 0
        # Uniform noise below 1 breaks ties at random without changing the greedy order.
        key = self.rng.random(legal.shape)
        if self.agent == "greedy":
            key += _GREEDY_KEY
        return {Columns.ACTIONS: np.where(legal, key, -1.0).argmax(axis=1)}

    def _forward_train(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        raise NotImplementedError("BaselineRLModule is a frozen opponent and is never trained")

    def get_state(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
        return {}

    def set_state(self, state: dict[str, Any]) -> None:
        pass
