"""A Stable-Baselines3 model as a batched opponent of `VectorEnv` and `SelfPlayBatch`."""

from __future__ import annotations

import inspect
from typing import Any

import numpy as np
from gymnasium import spaces

from ..facts import BOARD_PLANES, NUM_CHANNELS
from ..observation import network_inputs


class ModelOpponent:
    """Chooses for many games at once with ``model.predict``: the batched environments call
    `act_batch` with the compact observations of the games where its seat is to move and
    their legal masks. A model trained on the full planes gets them rebuilt from the
    compact form; one whose ``predict`` takes ``action_masks`` (sb3-contrib's MaskablePPO)
    chooses among the legal actions only. Any other model's illegal choice is refused by
    the environment, with an error naming this opponent."""

    takes_game = False

    def __init__(self, model: Any, *, deterministic: bool = True, name: str | None = None) -> None:
        predict = getattr(model, "predict", None)
        if not callable(predict):
            raise TypeError(f"model_opponent needs a model with predict(), not {type(model).__name__}")
        self.model = model
        self.deterministic = bool(deterministic)
        self.name = name or f"{type(model).__name__} model"
        self._masked = "action_masks" in inspect.signature(predict).parameters
        self._dict = isinstance(getattr(model, "observation_space", None), spaces.Dict)

    def _inputs(self, observations: dict[str, np.ndarray]) -> Any:
        if self._dict:
            return {key: observations[key] for key in self.model.observation_space.spaces}
        board, constants = network_inputs(observations)
        full = np.empty((*board.shape[:3], NUM_CHANNELS), np.uint8)
        full[..., :BOARD_PLANES] = board
        full[..., BOARD_PLANES:] = constants[:, None, None, :]
        return full

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
        """The model's action (mover's frame) in each of the n games: (n,) int64."""
        inputs = self._inputs(observations)
        if self._masked:
            actions, _ = self.model.predict(inputs, deterministic=self.deterministic, action_masks=mask)
        else:
            actions, _ = self.model.predict(inputs, deterministic=self.deterministic)
        return np.asarray(actions, np.int64).reshape(len(mask))

    def __repr__(self) -> str:
        return f"ModelOpponent({self.name!r})"


def model_opponent(model: Any, *, deterministic: bool = True, name: str | None = None) -> ModelOpponent:
    """A trained Stable-Baselines3 model (MaskablePPO's, say, on either observation form)
    as an opponent for ``VectorEnv(opponents=...)``, ``SB3VecEnv(opponents=...)`` or
    ``SelfPlayBatch(opponents={seat: ...})``, choosing for all its games in one ``predict``
    call per round; ``deterministic=False`` samples from the model's distribution. A
    snapshot of the learner: ``model_opponent(MaskablePPO.load(path))``."""
    return ModelOpponent(model, deterministic=deterministic, name=name)
