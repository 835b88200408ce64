"""The four-player game as an RLlib `MultiAgentEnv`, turn by turn."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
from ray.rllib.env.multi_agent_env import MultiAgentEnv

from .._options import check_choice, check_int, default_illegal_reward, game_from_options
from .._tessly import PyTessly
from ..observation import BOARD_SIZE, NUM_ACTIONS, NUM_AGENTS, NUM_CHANNELS, REWARD_MODES, Observation
from ..turns import pass_done_seats

# What RLlib's multi-agent API passes around: one entry per agent (and "__all__").
MultiAgentDict = dict[str, Any]
StepResult = tuple[MultiAgentDict, MultiAgentDict, MultiAgentDict, MultiAgentDict, MultiAgentDict]

AGENT_IDS = tuple(f"player_{seat}" for seat in range(NUM_AGENTS))
# The keys of an observation: the ones RLlib's action-masking modules look for.
OBS_KEY = "observations"
MASK_KEY = "action_mask"


def observation_space() -> gym.spaces.Dict:
    """The observation space of every agent: the (20, 20, 100) uint8 planes of
    `Observation.planes` and the (36400,) int8 mask of legal actions."""
    return gym.spaces.Dict(
        {
            OBS_KEY: gym.spaces.Box(0, 1, (BOARD_SIZE, BOARD_SIZE, NUM_CHANNELS), np.uint8),
            MASK_KEY: gym.spaces.Box(0, 1, (NUM_ACTIONS,), np.int8),
        }
    )


class TesslyMultiAgentEnv(MultiAgentEnv):
    """The four-player polyomino placement game for RLlib's multi-agent API.

    Agents "player_0" to "player_3" are seats 0 to 3. Only the agent to move gets an
    observation, a dict of "observations" (the (20, 20, 100) uint8 planes, channels last,
    in its own frame, laid out as `tessly_rl.CHANNELS`) and "action_mask" ((36400,) int8,
    1 for its legal actions); its action is an index of `Discrete(36400)`. Seats that are
    out of moves are passed by the env. Every reward is 0 until the match ends; then every
    agent gets a last observation, its final value in `reward_mode` ("rank" by default,
    "win_share" or "score") and ``terminateds["__all__"]``. Its last info holds its
    "score", "rank" and "win_share" whatever the reward mode, for the metrics.

    The masking modules never choose an illegal action (mask 0). One that comes anyway,
    say from an unmasked policy, ends the match, as does anything that is not an action
    index (a float, a string, a bool, a number outside 0..36399): the mover gets `illegal_reward` (by
    default one below the worst final value of the reward mode), the others 0, and every
    last info has "illegal_action" True (and no "rank" or "win_share").

    `config` (RLlib's env_config) takes "reward_mode" and "illegal_reward".
    ``reset(options={"state": b})`` starts from a game saved with `PyTessly.to_bytes`.
    """

    def __init__(self, config: dict[str, Any] | None = None) -> None:
        super().__init__()
        config = dict(config or {})
        self.reward_mode = config.pop("reward_mode", "rank")
        check_choice("reward mode", self.reward_mode, REWARD_MODES)
        illegal_reward = config.pop("illegal_reward", None)
        self.illegal_reward = (
            default_illegal_reward(self.reward_mode) if illegal_reward is None else float(illegal_reward)
        )
        if config:
            raise ValueError(f"Unknown env_config keys {sorted(config)!r}; accepted: 'reward_mode', 'illegal_reward'")
        self.agents = self.possible_agents = list(AGENT_IDS)
        space = observation_space()
        self.observation_spaces = dict.fromkeys(AGENT_IDS, space)
        self.action_spaces: dict[str, gym.Space[Any]] = {agent: gym.spaces.Discrete(NUM_ACTIONS) for agent in AGENT_IDS}
        self.game = PyTessly()
        self._finished = True  # until reset()

    def _observe(self, seat: int) -> dict[str, np.ndarray]:
        obs = Observation(self.game.observe(seat))
        return {OBS_KEY: obs.planes(), MASK_KEY: obs.action_mask.view(np.int8)}

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[MultiAgentDict, MultiAgentDict]:
        # The game is deterministic: `seed` has nothing to seed.
        game = game_from_options(options)
        if game.is_over:
            raise ValueError("The game in options['state'] is already over; no agent can move")
        self.game = game
        self._finished = False
        pass_done_seats(self.game)
        mover = self.game.agent_selection
        return {AGENT_IDS[mover]: self._observe(mover)}, {}

    def step(self, action_dict: MultiAgentDict) -> StepResult:
        game = self.game
        if self._finished:
            raise RuntimeError("step() after the match ended; call reset()")
        seat = game.agent_selection
        mover = AGENT_IDS[seat]
        if mover not in action_dict:
            raise ValueError(f"No action for {mover!r}, the agent to move; got actions for {sorted(action_dict)!r}")
        # Anything but a legal action index (a float, a string, a bool, a number outside the
        # grid, a placement the mask forbids) ends the match the same way.
        try:
            action = check_int("action", action_dict[mover])
        except TypeError:
            return self._end(illegal_by=seat)
        if not Observation(game.observe(seat)).is_legal(action):
            return self._end(illegal_by=seat)
        game.step(action)
        pass_done_seats(self.game)
        if game.is_over:
            return self._end(illegal_by=None)
        # RLlib wants a reward with every observation of an agent that acted before.
        agent = AGENT_IDS[game.agent_selection]
        observations = {agent: self._observe(game.agent_selection)}
        return observations, {agent: 0.0}, {"__all__": False}, {"__all__": False}, {}

    def _end(self, illegal_by: int | None) -> StepResult:
        """Every agent's last observation, reward, termination and info."""
        game = self.game
        self._finished = True
        scores = game.scores
        infos: dict[str, dict[str, Any]] = {
            agent: {"score": scores[seat], "illegal_action": illegal_by is not None}
            for seat, agent in enumerate(AGENT_IDS)
        }
        outcome = game.outcome(self.reward_mode)
        if illegal_by is None and outcome is not None:
            rewards = outcome
            for mode in ("rank", "win_share"):
                for info, value in zip(infos.values(), game.outcome(mode) or []):
                    info[mode] = value
        else:
            rewards = [self.illegal_reward if seat == illegal_by else 0.0 for seat in range(NUM_AGENTS)]
        observations = {agent: self._observe(seat) for seat, agent in enumerate(AGENT_IDS)}
        terminateds = dict.fromkeys([*AGENT_IDS, "__all__"], True)
        truncateds = dict.fromkeys([*AGENT_IDS, "__all__"], False)
        return observations, dict(zip(AGENT_IDS, rewards)), terminateds, truncateds, infos
