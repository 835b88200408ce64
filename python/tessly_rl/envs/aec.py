"""The four-player game as a PettingZoo AEC environment, in the style of the classic games.

``env(**kwargs)`` is the wrapped environment to use; ``raw_env`` is the bare one.
"""

from __future__ import annotations

import copy
import os
from typing import Any

import numpy as np

try:
    import gymnasium
    from gymnasium import spaces
    from pettingzoo import AECEnv  # type: ignore[import-untyped, unused-ignore]
    from pettingzoo.utils import wrappers  # type: ignore[import-untyped, unused-ignore]
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.env needs PettingZoo and Gymnasium: pip install 'tessly-rl[pettingzoo]'") from error

from .._options import (
    RENDER_MODES,
    check_modes,
    default_illegal_reward,
    game_from_options,
    register_gymnasium_env,
    unknown_choice,
)
from .._tessly import PyTessly
from ..facts import BOARD_SIZE, NUM_ACTIONS, NUM_AGENTS, NUM_CHANNELS
from ..observation import Observation, legal_actions
from ..outcome import exact_outcome
from ..record import EpisodeRecorder, RecordingGame
from ..render import render_frame
from ..turns import pass_done_seats, step_or_raise
from .global_state import global_state, global_state_space

AGENT_NAMES = tuple(f"player_{seat}" for seat in range(NUM_AGENTS))

# Gymnasium is imported now, if it was not before `import tessly_rl`: gymnasium.make finds
# the single-agent env all the same.
register_gymnasium_env()


class raw_env(AECEnv):
    """The four-player polyomino placement game as a PettingZoo AEC environment.

    Agents are "player_0" to "player_3", seat 0 to 3, moving in that order. Each turn the
    selected agent places one piece: its action is an index into the action grid of 91
    orientations x 20 rows x 20 columns (``Discrete(36400)``), in its own frame. Seats that
    are out of moves are passed through the game automatically, so ``agent_selection`` is
    always an agent that can move, until the match ends. Then every agent terminates at
    once, and its reward is its final value in ``reward_mode``: "rank" (the default: 1,
    2/3, 1/3, 0 by place, ties sharing), "win_share" (the winners share 1) or "score"
    (minus the cells still held, 15 or 20 for placing everything). Every earlier reward is
    0. At the end each agent's info holds its "score".

    An observation is a dict, in the observing agent's frame (its corner at the top left,
    agents listed from itself onwards):

    - "observation": (20, 20, 100) uint8 planes, channels last: 0-3 the cells of each
      agent, 4-7 where each agent may attach its next piece, 8-11 where each can never
      place, then constant planes: 12 + 21 j + p is all ones while agent j still holds
      piece p (in `PyTessly.piece_names` order), 96 + j while agent j is out of moves;
    - "action_mask": (36400,) int8, 1 for the legal actions (a read-only view).

    ``state()`` is the whole game as one (1688,) uint8 array in the absolute frame, for a
    centralised critic: every seat's cells, remaining pieces and done flag
    (`tessly_rl.envs.global_state`); ``state_space`` is its Box.

    ``reset(options={"state": b})`` starts from a game saved with `PyTessly.to_bytes`. The
    game is deterministic, so ``seed`` has nothing to seed. Pickles and copies (shallow or
    deep) are independent snapshots that keep the match where it is. The live game is
    ``self.game``; an illegal action raises `IllegalActionError` (an AssertionError) and
    changes nothing (`env` wraps this class to end the match instead).

    With ``legal_in_info``, the info of the agent to move holds "legal_actions": its legal
    action indices (int32, ascending, the "action_mask" entries that are 1), listed
    natively from the game with no mask to scan (`tessly_rl.legal_actions`).

    With ``record_dir``, the record of every match that ends (`tessly_rl.record`) is saved
    there as ``episode-000001.json``, ... (``self.recorder.saved`` lists the files), once
    the env has taken in the step that ended it; every agent's info then holds
    "record_saved", False (with a `RecordNotSavedWarning`) when the file could not be
    written. A failed save never changes the match or the env.
    """

    metadata = {"render_modes": list(RENDER_MODES), "name": "tessly_v0", "is_parallelizable": False, "render_fps": 1}

    def __init__(
        self,
        render_mode: str | None = None,
        reward_mode: str = "rank",
        record_dir: str | os.PathLike[str] | None = None,
        legal_in_info: bool = False,
    ) -> None:
        super().__init__()
        self.legal_in_info = bool(legal_in_info)
        check_modes(reward_mode, render_mode)
        self.render_mode = render_mode
        self.reward_mode = reward_mode
        self.possible_agents = list(AGENT_NAMES)
        self.agent_name_mapping = {name: seat for seat, name in enumerate(AGENT_NAMES)}
        self.observation_spaces = {
            name: spaces.Dict(
                {
                    "observation": spaces.Box(0, 1, (BOARD_SIZE, BOARD_SIZE, NUM_CHANNELS), np.uint8),
                    "action_mask": spaces.Box(0, 1, (NUM_ACTIONS,), np.int8),
                }
            )
            for name in AGENT_NAMES
        }
        self.action_spaces = {name: spaces.Discrete(NUM_ACTIONS) for name in AGENT_NAMES}
        self.state_space = global_state_space()
        self.game = PyTessly()
        self.recorder = None if record_dir is None else EpisodeRecorder(record_dir)
        self._recording: RecordingGame | None = None  # the record of the match, until saved

    def _seat(self, agent: str) -> int:
        if isinstance(agent, str) and agent in self.agent_name_mapping:
            return self.agent_name_mapping[agent]
        raise unknown_choice("agent", agent, AGENT_NAMES)

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        self._seat(agent)
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        self._seat(agent)
        return self.action_spaces[agent]

    def observe(self, agent: str) -> dict[str, np.ndarray]:
        obs = Observation(self.game.observe(self._seat(agent)))
        return {"observation": obs.planes(), "action_mask": obs.action_mask.view(np.int8)}

    def state(self) -> np.ndarray:
        """The whole game now, in the absolute frame (`global_state`)."""
        return global_state(self.game)

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> None:
        self.game = game_from_options(options)
        self._recording = None
        if self.recorder is not None:
            self._recording = RecordingGame(self.game)
            self.game = self._recording.as_game()
        self.agents = list(AGENT_NAMES)
        self.rewards = dict.fromkeys(self.agents, 0.0)
        self._cumulative_rewards = dict.fromkeys(self.agents, 0.0)
        self.terminations = dict.fromkeys(self.agents, False)
        self.truncations = dict.fromkeys(self.agents, False)
        self.infos: dict[str, dict[str, Any]] = {name: {} for name in self.agents}
        self._skip_agent_selection = None
        self._advance()
        self._accumulate_rewards()
        self._save_record()
        if self.render_mode == "human":
            self.render()

    def step(self, action: int | None) -> None:
        agent = self.agent_selection
        if self.terminations[agent] or self.truncations[agent]:
            self._was_dead_step(action)
            return
        step_or_raise(self.game, action)
        self.infos[agent].pop("legal_actions", None)  # listed for its move, now made
        self._cumulative_rewards[agent] = 0.0
        self._clear_rewards()
        self._advance()
        self._accumulate_rewards()
        self._save_record()
        if self.render_mode == "human":
            self.render()

    def _save_record(self) -> None:
        """Once a step has ended the match, and the env's own state says so: saves the
        match's record and tells every agent's info whether that worked."""
        recording = self._recording
        if recording is None or self.recorder is None or not self.game.is_over or not recording.record.plies:
            return
        self._recording = None
        saved = self.recorder.save(recording.record) is not None
        for name in AGENT_NAMES:
            self.infos[name]["record_saved"] = saved

    def _advance(self) -> None:
        """Passes the done seats, then either selects the next seat to move or ends the match."""
        game = self.game
        pass_done_seats(game)
        self.agent_selection = AGENT_NAMES[game.agent_selection]
        if self.legal_in_info and not game.is_over:
            self.infos[self.agent_selection]["legal_actions"] = legal_actions(game)
        outcome = exact_outcome(game, self.reward_mode)
        if outcome is not None:
            scores = game.scores
            for seat, name in enumerate(AGENT_NAMES):
                self.rewards[name] = outcome[seat]
                self.terminations[name] = True
                self.infos[name] = {"score": scores[seat]}

    def render(self) -> np.ndarray | str | None:
        if self.render_mode is None:
            gymnasium.logger.warn("render() was called without a render_mode; pass render_mode to the constructor.")
            return None
        return render_frame(self.game, self.render_mode)

    def close(self) -> None:
        pass

    def __copy__(self) -> raw_env:
        # A shallow copy would share the game and the per-agent dicts with this env.
        return copy.deepcopy(self)


def env(*, illegal_reward: float | None = None, **kwargs: Any) -> AECEnv:
    """The game as a wrapped PettingZoo AEC environment; `kwargs` go to `raw_env`.

    An action outside the action space fails an assertion; a legal-looking but illegal
    action (mask 0) ends the match: the mover gets `illegal_reward` (by default one below
    the worst final value of the reward mode) and everyone else 0.
    """
    base = raw_env(**kwargs)
    reward = default_illegal_reward(base.reward_mode) if illegal_reward is None else float(illegal_reward)
    wrapped: AECEnv = wrappers.TerminateIllegalWrapper(base, illegal_reward=reward)
    wrapped = wrappers.AssertOutOfBoundsWrapper(wrapped)
    return _OrderEnforcingWrapper(wrapped)


class _OrderEnforcingWrapper(wrappers.OrderEnforcingWrapper):  # type: ignore[misc, unused-ignore]
    """PettingZoo's order checks, with shallow copies that are independent snapshots as
    well: a plain shallow copy of a wrapper would share the wrapped env and its game."""

    def __copy__(self) -> _OrderEnforcingWrapper:
        return copy.deepcopy(self)

    def __str__(self) -> str:
        return str(self.env)
