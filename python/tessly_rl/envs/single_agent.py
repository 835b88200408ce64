"""One learner against three opponents, as a Gymnasium environment.

Importing this module registers it with Gymnasium as "tessly_rl/Tessly-v0".
"""

from __future__ import annotations

import operator
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

try:
    import gymnasium
    from gymnasium import spaces
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.SingleAgentEnv needs Gymnasium: pip install 'tessly-rl[gymnasium]'") from error

from .._options import (
    RENDER_MODES,
    check_modes,
    default_illegal_reward,
    game_from_options,
    int_choice,
    register_gymnasium_env,
)
from .._tessly import PyTessly
from ..agents.baselines import GreedyAgent
from ..facts import BOARD_SIZE, NUM_ACTIONS, NUM_AGENTS, NUM_CHANNELS
from ..observation import Observation
from ..outcome import exact_outcome
from ..record import EpisodeRecorder, RecordingGame, learner_names
from ..render import render_frame
from ..turns import AgentFn, play_until


class SingleAgentEnv(gymnasium.Env):
    """The game for one learner against three opponents (by default three `GreedyAgent`s).

    At each `reset` the learner's seat is drawn from ``np_random`` (or fixed with ``seat``)
    and each opponent that has a ``reset(seed)`` method is reseeded from it, so a seeded
    reset reproduces the whole match. ``opponents`` is one policy for all three other
    seats or a sequence of three, for the seats after the learner's in turn order; a
    policy takes an `Observation` in its own frame (or the game, when it declares
    ``takes_game`` as `LookaheadAgent` and `MCTSAgent` do) and returns a legal action index.

    Observations are the learner's (20, 20, 100) uint8 planes, as the "observation" of
    `tessly_rl.env` (``Observation.planes``); actions are ``Discrete(36400)`` indices in
    the learner's frame, and `action_masks` gives the legal ones for MaskablePPO (the
    mask is also ``info["action_mask"]``, a read-only uint8 view; with ``legal_in_info``
    ``info["legal_actions"]`` lists the legal indices, ascending). Opponents move, and
    seats out of moves pass, between the learner's turns; once the learner is out of
    moves the match is played to its end within the same step. The reward is 0 until the
    match ends, then the learner's final value in ``reward_mode`` ("rank" by default,
    see `tessly_rl.env`).

    An illegal action (mask 0, or outside the action space) does not raise: it ends the
    episode with ``terminated=True`` (never ``truncated``), the reward ``illegal_reward``
    (by default one below the worst final value of the mode: -1, or -90 for "score") and
    ``info["illegal_action"] = True``; the game is left as it was.

    ``reset(options={"state": b, "seat": k})`` starts from a game saved with
    `PyTessly.to_bytes` and/or with the learner in seat k. A state in which the learner
    never gets to move (it is done, or the opponents end the match first) is refused with
    ValueError, and the env keeps the match it had.

    With ``record_dir``, the record of every match that ends (`tessly_rl.record`) is saved
    there as ``episode-000001.json``, ... (``self.recorder.saved`` lists the files), once
    the step that ended it is complete; that step's info then holds "record_saved", False
    (with a `RecordNotSavedWarning`) when the file could not be written. A failed save
    never changes the episode.
    """

    metadata = {"render_modes": list(RENDER_MODES), "render_fps": 1}

    def __init__(
        self,
        opponents: AgentFn | Sequence[AgentFn] | None = None,
        *,
        reward_mode: str = "rank",
        render_mode: str | None = None,
        seat: int | None = None,
        illegal_reward: float | None = None,
        record_dir: str | os.PathLike[str] | None = None,
        legal_in_info: bool = False,
    ) -> None:
        check_modes(reward_mode, render_mode)
        self.legal_in_info = bool(legal_in_info)
        if seat is not None:
            seat = int_choice("seat", seat, range(NUM_AGENTS))
        if opponents is None:
            opponents = [GreedyAgent() for _ in range(NUM_AGENTS - 1)]
        elif callable(opponents):
            opponents = [opponents] * (NUM_AGENTS - 1)
        self.opponents: list[AgentFn] = list(opponents)
        if len(self.opponents) != NUM_AGENTS - 1 or not all(callable(p) for p in self.opponents):
            raise ValueError(f"opponents must be one policy or a sequence of {NUM_AGENTS - 1} policies")
        self.reward_mode = reward_mode
        self.render_mode = render_mode
        self.fixed_seat = seat
        self.illegal_reward = default_illegal_reward(reward_mode) if illegal_reward is None else float(illegal_reward)
        self.observation_space = spaces.Box(0, 1, (BOARD_SIZE, BOARD_SIZE, NUM_CHANNELS), np.uint8)
        self.action_space = spaces.Discrete(NUM_ACTIONS)
        self.game = PyTessly()
        self.seat = 0 if seat is None else seat
        self._obs = Observation(self.game.observe(self.seat))
        self._finished = False
        self._needs_reset = True
        self.recorder = None if record_dir is None else EpisodeRecorder(record_dir)
        self._recording: RecordingGame | None = None  # the record of the episode, until saved

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        game = game_from_options(options)
        seat = (options or {}).get("seat", self.fixed_seat)
        if seat is None:
            seat = int(self.np_random.integers(NUM_AGENTS))
        seat = int_choice("seat", seat, range(NUM_AGENTS))
        if game.terminations[seat]:
            raise ValueError(f"The learner's seat {seat} has no legal move in the given state")
        # A refused state saves no record: the env takes the recording only once the
        # learner is known to move.
        recording = None
        if self.recorder is not None:
            recording = self.recorder.record(game, learner_names(seat, self.opponents))
            game = recording.as_game()
        for policy in {id(p): p for p in self.opponents}.values():
            reset = getattr(policy, "reset", None)
            if callable(reset):
                reset(seed=int(self.np_random.integers(2**63)))
        # The opponents play on the new game; the env takes it only if the learner gets a move.
        previous = self.game, self.seat, self._obs, self._finished
        self.game, self.seat, self._finished = game, seat, False
        try:
            self._play_others()
            if game.is_over:
                raise ValueError(f"The match ends before the learner's seat {seat} moves in the given state")
        except BaseException:
            self.game, self.seat, self._obs, self._finished = previous
            raise
        self._needs_reset = False
        self._recording = recording
        if self.render_mode == "human":
            self.render()
        return self._obs.planes(), self._info()

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if self._needs_reset:
            raise RuntimeError("Call reset() before step()")
        if self._finished:
            self._observe()
            return self._obs.planes(), 0.0, True, False, self._info()
        try:
            index = operator.index(action)
        except TypeError:
            index = -1
        if not self._obs.is_legal(index):
            self._finished = True
            self._observe()  # fresh arrays: the caller may keep the previous ones
            info = self._info()
            info["illegal_action"] = True
            return self._obs.planes(), self.illegal_reward, True, False, info
        self.game.step(index)
        self._play_others()
        reward = 0.0
        outcome = exact_outcome(self.game, self.reward_mode)
        if outcome is not None:
            self._finished = True
            reward = outcome[self.seat]
        info = self._info()
        if self._finished and self._recording is not None and self.recorder is not None:
            # Saved only now that the episode's end is taken in: a failed write can't leave
            # the env half-way through the step.
            recording, self._recording = self._recording, None
            info["record_saved"] = self.recorder.finish(recording) is not None
        if self.render_mode == "human":
            self.render()
        return self._obs.planes(), reward, self._finished, False, info

    def _play_others(self) -> None:
        """Moves the other seats, and passes done ones, until the learner can move or the
        match is over; then observes for the learner."""
        learner = self.seat
        # The opponents are listed for the seats after the learner's, in turn order.
        seats = {(learner + 1 + k) % NUM_AGENTS: policy for k, policy in enumerate(self.opponents)}
        play_until(self.game, seats)
        self._observe()

    def _observe(self) -> None:
        self._obs = Observation(self.game.observe(self.seat))

    def _info(self) -> dict[str, Any]:
        info: dict[str, Any] = {"seat": self.seat, "action_mask": self._obs.action_mask}
        if self.legal_in_info:
            info["legal_actions"] = self._obs.legal_actions()
        if self.game.is_over:
            info["scores"] = self.game.scores
        return info

    def action_masks(self) -> np.ndarray:
        """The learner's legal actions now, as a new, writable (36400,) bool array.

        A copy (36 KB), because torch warns about tensors made from read-only arrays.
        Gymnasium's wrappers don't pass methods through: on an env from
        ``gymnasium.make``, call ``env.unwrapped.action_masks()`` or
        ``env.get_wrapper_attr("action_masks")()`` (as MaskablePPO does by itself).
        """
        return self._obs.action_mask.astype(np.bool_)

    def render(self) -> np.ndarray | str | None:
        if self.render_mode is None:
            gymnasium.logger.warn("render() was called without a render_mode; pass render_mode to the constructor.")
            return None
        return render_frame(self.game, self.render_mode)


register_gymnasium_env()
