"""Torch RLModules for the game: the convolutional policy with a value head over the legal
actions only, and the baseline agents as frozen modules."""

from __future__ import annotations

import logging
from typing import Any

import numpy as np
import torch
from ray.rllib.core.columns import Columns
from ray.rllib.core.distribution.distribution import Distribution
from ray.rllib.core.distribution.torch.torch_distribution import TorchCategorical, TorchDeterministic
from ray.rllib.core.rl_module.apis import ValueFunctionAPI
from ray.rllib.core.rl_module.rl_module import RLModule
from ray.rllib.core.rl_module.torch import TorchRLModule
from ray.rllib.utils.torch_utils import FLOAT_MIN

from .. import _batch
from ..agents.baselines import greedy_key
from ..agents.budget import check_budget
from ..agents.registry import parse_agent
from ..envs.forms import compact_of
from ..facts import NUM_ACTIONS
from ..observation import PLANE_SHAPE, Observation, network_inputs
from ..torch import LegalCategorical, TesslyNet, split_observation
from .env import MASK_KEY, OBS_KEY


class _LegacyConfigNotice(logging.Filter):
    """Drops RLlib's notice that ``RLModule(config=RLModuleConfig)`` is deprecated. The
    modules here are built with the keyword API that the notice asks for
    (observation_space, action_space, model_config), but RLlib's own `RLModule.__init__`
    still builds an `RLModuleConfig` for older subclasses, so every module it constructs,
    its own default ones too, logs the notice once per process."""

    def filter(self, record: logging.LogRecord) -> bool:
        return "RLModule(config=[RLModuleConfig" not in record.getMessage()


_DEPRECATION_LOGGER = logging.getLogger("ray._common.deprecation")
if not any(isinstance(f, _LegacyConfigNotice) for f in _DEPRECATION_LOGGER.filters):
    _DEPRECATION_LOGGER.addFilter(_LegacyConfigNotice())

# model_config keys of `TesslyTorchRLModule` and their defaults (TesslyNet's size, small
# enough that sampling on an env runner stays cheap).
DEFAULT_MODEL_CONFIG: dict[str, Any] = {
    "conv_channels": 32,  # width of every convolution of the network
    "conv_layers": 3,  # number of 3 x 3 convolutions (each with a ReLU)
    "value_hiddens": 128,  # width of the value head's hidden layer
    "torch_threads": 1,  # torch.set_num_threads in the process that builds the module (0: leave it)
}


def _set_torch_threads(threads: int) -> None:
    # One thread is faster for a small network on a busy machine (see the README).
    if threads and torch.get_num_threads() != threads:
        torch.set_num_threads(threads)


def _masked(logits: torch.Tensor, mask: torch.Tensor) -> torch.Tensor:
    # The distribution inputs carry the mask: FLOAT_MIN (finite, unlike -inf, so that
    # RLlib's batches stay finite) marks an illegal action.
    return logits.masked_fill(mask == 0, FLOAT_MIN)


def _padded(dist: LegalCategorical, width: int) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """The actions, validity and log-probabilities of a distribution's slots, padded to
    `width` slots."""
    extra = width - dist.index.shape[1]
    if extra == 0:
        return dist.index, dist.valid & ~dist.empty[:, None], dist.log_probs
    pad = torch.nn.functional.pad
    return (
        pad(dist.index, (0, extra)),
        pad(dist.valid & ~dist.empty[:, None], (0, extra)),
        pad(dist.log_probs, (0, extra), value=float("-inf")),
    )


class LegalActionCategorical(TorchCategorical):
    """RLlib's action distribution over `LegalCategorical`, the exact categorical over the
    legal actions of each row only.

    Its inputs are the (B, 36400) logits with FLOAT_MIN at every illegal action, as
    `TesslyTorchRLModule` writes them, so that the mask travels with RLlib's
    ACTION_DIST_INPUTS (the entries above FLOAT_MIN / 2 are the legal ones). Illegal actions
    get probability exactly 0 and are never sampled, and nothing exponentiates the whole
    row. A row without any legal action (a finished agent's last observation) samples 0
    and has log-probability, entropy and KL 0; an illegal action's log-probability is
    FLOAT_MIN, and the KL of two rows over different legal actions is 0.
    """

    def __init__(self, logits: torch.Tensor | None = None, probs: torch.Tensor | None = None) -> None:
        if logits is None or probs is not None:
            raise ValueError("LegalActionCategorical takes logits only")
        Distribution.__init__(self)
        self.logits = logits
        self.legal = LegalCategorical(logits, logits > FLOAT_MIN / 2)

    def _get_torch_distribution(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("LegalActionCategorical computes its values itself")

    def logp(self, value: torch.Tensor, **kwargs: Any) -> torch.Tensor:
        # FLOAT_MIN rather than -inf for an illegal action, as RLlib's masking does: PPO's
        # ratio of two of them on padded rows stays finite, and so do its gradients.
        log_prob = self.legal.log_prob(value)
        return torch.where(torch.isneginf(log_prob), FLOAT_MIN, log_prob)

    def entropy(self) -> torch.Tensor:
        return self.legal.entropy()

    def kl(self, other: Distribution) -> torch.Tensor:
        if not isinstance(other, LegalActionCategorical):
            raise TypeError(f"kl needs another LegalActionCategorical, got {type(other).__name__}")
        mine, theirs = self.legal, other.legal
        width = max(mine.index.shape[1], theirs.index.shape[1])
        index, valid, log_p = _padded(mine, width)
        other_index, other_valid, log_q = _padded(theirs, width)
        # Rows over different legal actions (RLlib's extra last step of an episode, outside
        # the loss mask, pairs the final observation with the step before) get 0.
        same = (mine.counts == theirs.counts) & ((index == other_index) | ~valid).all(dim=1)
        terms = valid & other_valid & same[:, None]
        log_p = torch.where(terms, log_p, 0.0)
        log_q = torch.where(terms, log_q, 0.0)
        return torch.where(terms, log_p.exp() * (log_p - log_q), 0.0).sum(dim=1)

    def sample(self, *, sample_shape: Any = None) -> torch.Tensor:
        if sample_shape:
            raise ValueError("LegalActionCategorical draws one sample per row")
        return self.legal.sample()

    def rsample(self, *args: Any, **kwargs: Any) -> torch.Tensor:
        raise NotImplementedError("LegalActionCategorical has no reparameterised samples")

    def to_deterministic(self) -> TorchDeterministic:
        return TorchDeterministic(loc=self.legal.mode())


class TesslyTorchRLModule(TorchRLModule, ValueFunctionAPI):
    """The policy and value of one agent, for PPO and other on-policy algorithms: one
    `TesslyNet` (tessly_rl.torch) over the planes, split into the 12 board planes and the
    88 constant flags, and `LegalActionCategorical` as its action distribution.

    The network's 1 x 1 policy head gives one logit per action index; illegal actions are
    set to FLOAT_MIN before any distribution sees them. The value comes from the same
    forward pass (the network's value head): the training forward pass returns it as its
    embeddings, so that PPO's value loss does not run the network a second time. Its
    model_config keys are those of `DEFAULT_MODEL_CONFIG`; others (RLlib's own) are ignored.
    """

    def setup(self) -> None:
        # RLlib adds keys of its own to model_config (vf_share_layers, ...): only ours count.
        config = {**DEFAULT_MODEL_CONFIG, **(self.model_config or {})}
        _set_torch_threads(int(config["torch_threads"]))
        self.net = TesslyNet(
            conv_channels=int(config["conv_channels"]),
            conv_layers=int(config["conv_layers"]),
            value_hiddens=int(config["value_hiddens"]),
        )

    def get_exploration_action_dist_cls(self) -> type[LegalActionCategorical]:
        return LegalActionCategorical

    def get_inference_action_dist_cls(self) -> type[LegalActionCategorical]:
        return LegalActionCategorical

    def get_train_action_dist_cls(self) -> type[LegalActionCategorical]:
        return LegalActionCategorical

    def _run(self, batch: dict[str, Any]) -> tuple[torch.Tensor, torch.Tensor]:
        obs = batch[Columns.OBS]
        logits, values = self.net(*split_observation(obs[OBS_KEY]))
        return _masked(logits, obs[MASK_KEY]), values

    def _forward(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        return {Columns.ACTION_DIST_INPUTS: self._run(batch)[0]}

    def _forward_train(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        logits, values = self._run(batch)
        return {Columns.ACTION_DIST_INPUTS: logits, Columns.EMBEDDINGS: values}

    def compute_values(self, batch: dict[str, Any], embeddings: Any = None) -> torch.Tensor:
        if embeddings is not None:
            values: torch.Tensor = embeddings
            return values
        return self._run(batch)[1]


# The greedy rule's key of every action index, to which choices add noise below 1.
_GREEDY_KEY = greedy_key(np.arange(NUM_ACTIONS)).astype(np.float64)


def _as_numpy(value: Any) -> np.ndarray:
    return value.cpu().numpy() if isinstance(value, torch.Tensor) else np.asarray(value)


def _observations(planes: np.ndarray, legal: np.ndarray) -> list[Observation]:
    """`Observation`s read back from (B, 20, 20, 100) planes and (B, 36400) masks, for
    agents that choose from one observation at a time."""
    compact = compact_of(*network_inputs(planes))
    out = []
    for k, mask in enumerate(legal):
        observation = Observation.__new__(Observation)
        board = np.ascontiguousarray(compact["board"][k].transpose(2, 0, 1)).reshape(3, *PLANE_SHAPE)
        observation.observation, observation.corners, observation.blocked = board[0], board[1], board[2]
        observation.pieces = np.ascontiguousarray(compact["pieces"][k])
        observation.done = np.ascontiguousarray(compact["done"][k])
        observation.action_mask = np.ascontiguousarray(mask, dtype=np.uint8)
        observation.action_grid = observation.action_mask.reshape(-1, *PLANE_SHAPE[1:])
        out.append(observation)
    return out


class BaselineRLModule(RLModule):
    """An agent by name (`tessly_rl.agents.registered`) as a frozen RLModule: "greedy"
    (model_config {"agent": "greedy"}, the default), "random", "lookahead" or "mcts" (with
    model_config "simulations", by default the native default budget, or a name such as
    "mcts:200"), a trained network ("learned", "policy:PATH", its numpy forward pass), or
    an agent added with `register` (through its batched chooser, else one observation at
    a time). Greedy and random choose exactly as `GreedyAgent` / `RandomAgent` do, ties at
    random; the search agents choose natively from the position the observation's planes
    hold (`_batch.choose_observed`). It is no torch module and has no weights, so learners
    skip it: map seats to it as opponents and leave it out of policies_to_train."""

    def setup(self) -> None:
        config = dict(self.model_config or {})
        spec = parse_agent(config.get("agent", "greedy"), " for BaselineRLModule")
        self.agent = spec.entry.native or spec.text
        budget = dict(spec.budget)
        if "simulations" in spec.entry.budget:
            budget.setdefault("simulations", config.get("simulations"))
        self.budget: dict[str, Any] = check_budget(budget, spec.entry.budget, repr(spec.text))
        # What is not a native policy plays the agent the registry makes: a trained network
        # or an agent added with `register`.
        self.player: Any = None if spec.entry.native is not None else spec.make()
        self.batched = spec.entry.batched
        if self.player is not None and self.batched is None and spec.entry.takes_game:
            raise ValueError(f"{spec.text!r} takes the whole game, which an RLModule never sees")
        self.rng = np.random.default_rng()

    def _forward(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        if self.player is not None:
            planes = _as_numpy(batch[Columns.OBS][OBS_KEY])
            legal = _as_numpy(batch[Columns.OBS][MASK_KEY]) != 0
            if self.batched is not None:
                observations = compact_of(*network_inputs(planes))
                return {Columns.ACTIONS: np.asarray(self.batched(self.player, observations, legal), np.int64)}
            chosen = [self.player(observation) for observation in _observations(planes, legal)]
            return {Columns.ACTIONS: np.array([0 if a is None else a for a in chosen], np.int64)}
        if self.agent not in ("greedy", "random"):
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
