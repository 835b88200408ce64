"""A MaskablePPO policy for the game: `TesslyNet` for the logits and the value, and the
exact categorical over the legal actions (`LegalCategorical`) as its distribution.

sb3-contrib's own policies end in a dense 36,400-way linear layer and a masked softmax
over all 36,400 logits, whose illegal entries it fills with -1e8; most of their time goes
there. Here the logits come from a 1 x 1 convolution over the board features, one channel
per orientation, and every probability, sample, log-probability and entropy is taken over
the legal entries of each row only.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
from gymnasium import spaces
from sb3_contrib.common.maskable.distributions import MaskableDistribution
from sb3_contrib.common.maskable.policies import MaskableActorCriticPolicy
from stable_baselines3.common.policies import BasePolicy
from stable_baselines3.common.type_aliases import Schedule
from torch import Tensor, nn

from ..envs.forms import FORMS
from ..facts import NUM_ACTIONS
from ..torch import LegalCategorical, TesslyNet, split_observation

# The network's default size here: small enough that a MaskablePPO update on a CPU takes
# a fraction of a second (TesslyNet's own defaults are for longer training runs).
DEFAULT_NET = {"conv_channels": 32, "conv_layers": 3, "value_hiddens": 128}


class LegalCategoricalDistribution(MaskableDistribution):
    """sb3-contrib's masked-distribution interface over `LegalCategorical`.

    `proba_distribution` takes the (B, 36400) logits, `apply_masking` the mask (bool,
    integer or float, nonzero = legal; None = every action legal, which gathers all
    36,400 and is slow). Until a mask is applied the distribution has every action legal.
    """

    def __init__(self) -> None:
        super().__init__()
        self.logits: Tensor | None = None
        self.distribution: LegalCategorical | None = None

    def proba_distribution_net(self, *args: Any, **kwargs: Any) -> nn.Module:
        raise NotImplementedError("TesslyNet's policy head gives the logits")

    def proba_distribution(self, action_logits: Tensor) -> LegalCategoricalDistribution:
        self.logits = action_logits.reshape(-1, NUM_ACTIONS)
        self.distribution = None
        return self

    def apply_masking(self, masks: Tensor | np.ndarray | None) -> None:
        if self.logits is None:
            raise RuntimeError("apply_masking() needs the logits of proba_distribution() first")
        logits = self.logits
        if masks is None:
            legal = torch.ones(logits.shape, dtype=torch.bool, device=logits.device)
        else:
            legal = torch.as_tensor(masks, device=logits.device).reshape(logits.shape)
            if legal.dtype not in (torch.bool, torch.uint8, torch.int8):
                legal = legal != 0  # the rollout buffer keeps masks as float32
        self.distribution = LegalCategorical(logits, legal)

    def _dist(self) -> LegalCategorical:
        if self.distribution is None:
            self.apply_masking(None)
        assert self.distribution is not None
        return self.distribution

    def log_prob(self, actions: Tensor) -> Tensor:
        return self._dist().log_prob(actions)

    def entropy(self) -> Tensor:
        return self._dist().entropy()

    def sample(self) -> Tensor:
        return self._dist().sample()

    def mode(self) -> Tensor:
        return self._dist().mode()

    def actions_from_params(self, action_logits: Tensor, deterministic: bool = False) -> Tensor:
        self.proba_distribution(action_logits)
        return self.get_actions(deterministic=deterministic)

    def log_prob_from_params(self, action_logits: Tensor) -> tuple[Tensor, Tensor]:
        actions = self.actions_from_params(action_logits)
        return actions, self.log_prob(actions)


def _check_spaces(observation_space: spaces.Space[Any], action_space: spaces.Space[Any]) -> None:
    if not any(form.describes(observation_space) for form in FORMS.values()):
        raise ValueError(
            "TesslyPolicy needs the game's observations: the (20, 20, 100) planes or the compact dict "
            f"of board, pieces and done; got {observation_space}"
        )
    if not (isinstance(action_space, spaces.Discrete) and int(action_space.n) == NUM_ACTIONS):
        raise ValueError(f"TesslyPolicy needs the action space Discrete({NUM_ACTIONS}), got {action_space}")


class TesslyPolicy(MaskableActorCriticPolicy):
    """A MaskablePPO policy over the game's observations (the full planes or the compact
    dict, as `SB3VecEnv` and `VectorEnv` give them) and its 36,400 actions.

    One `TesslyNet` gives both the logits and the value; the action distribution is
    `LegalCategoricalDistribution`, the exact categorical over each row's legal actions,
    in rollouts (`forward`), training (`evaluate_actions`), `get_distribution` and
    `predict(..., action_masks=...)`. ``policy_kwargs`` takes the network's
    ``conv_channels`` (32 by default), ``conv_layers`` (3) and ``value_hiddens`` (128),
    and the optimiser's class and keyword arguments. SB3's network options (net_arch,
    features extractors, ortho_init) have no meaning here and are refused.
    """

    def __init__(
        self,
        observation_space: spaces.Space[Any],
        action_space: spaces.Space[Any],
        lr_schedule: Schedule,
        conv_channels: int = DEFAULT_NET["conv_channels"],
        conv_layers: int = DEFAULT_NET["conv_layers"],
        value_hiddens: int = DEFAULT_NET["value_hiddens"],
        optimizer_class: type[torch.optim.Optimizer] = torch.optim.Adam,
        optimizer_kwargs: dict[str, Any] | None = None,
    ) -> None:
        _check_spaces(observation_space, action_space)
        if optimizer_kwargs is None:
            # As SB3's policies: a larger epsilon keeps Adam's first steps from blowing up.
            optimizer_kwargs = {"eps": 1e-5} if optimizer_class is torch.optim.Adam else {}
        # MaskableActorCriticPolicy.__init__ would build SB3's extractor, MLP and dense
        # action layer: only the base policy's setup is wanted.
        BasePolicy.__init__(
            self,
            observation_space,
            action_space,
            optimizer_class=optimizer_class,
            optimizer_kwargs=optimizer_kwargs,
            normalize_images=False,
            squash_output=False,
        )
        self.net_kwargs = {"conv_channels": conv_channels, "conv_layers": conv_layers, "value_hiddens": value_hiddens}
        self.net = TesslyNet(**self.net_kwargs)
        self.share_features_extractor = True
        self.action_dist = LegalCategoricalDistribution()
        self.optimizer = self.optimizer_class(self.parameters(), lr=lr_schedule(1), **self.optimizer_kwargs)

    def _get_constructor_parameters(self) -> dict[str, Any]:
        return {
            "observation_space": self.observation_space,
            "action_space": self.action_space,
            "lr_schedule": self._dummy_schedule,  # not needed to load the policy alone
            **self.net_kwargs,
            "optimizer_class": self.optimizer_class,
            "optimizer_kwargs": self.optimizer_kwargs,
        }

    def _run(self, obs: Any) -> tuple[Tensor, Tensor]:
        board, constants = split_observation(obs)
        logits, values = self.net(board.to(self.device), constants.to(self.device))
        return logits, values

    def _distribution(self, logits: Tensor, action_masks: Tensor | np.ndarray | None) -> LegalCategoricalDistribution:
        distribution = LegalCategoricalDistribution().proba_distribution(logits)
        distribution.apply_masking(action_masks)
        return distribution

    def forward(
        self, obs: Any, deterministic: bool = False, action_masks: np.ndarray | None = None
    ) -> tuple[Tensor, Tensor, Tensor]:
        """Actions, values (B, 1) and the actions' log-probabilities, for rollouts."""
        logits, values = self._run(obs)
        distribution = self._distribution(logits, action_masks)
        actions = distribution.get_actions(deterministic=deterministic)
        return actions, values[:, None], distribution.log_prob(actions)

    def evaluate_actions(
        self, obs: Any, actions: Tensor, action_masks: Tensor | None = None
    ) -> tuple[Tensor, Tensor, Tensor]:
        """Values (B, 1), log-probabilities of `actions` and entropies, for training."""
        logits, values = self._run(obs)
        distribution = self._distribution(logits, action_masks)
        return values[:, None], distribution.log_prob(actions), distribution.entropy()

    def get_distribution(self, obs: Any, action_masks: np.ndarray | None = None) -> LegalCategoricalDistribution:
        return self._distribution(self._run(obs)[0], action_masks)

    def predict_values(self, obs: Any) -> Tensor:
        return self._run(obs)[1][:, None]
