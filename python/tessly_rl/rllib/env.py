"""The four-player game as an RLlib `MultiAgentEnv`, turn by turn."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import gymnasium as gym
import numpy as np
from ray.rllib.env.multi_agent_env import MultiAgentEnv

from .._options import check_choice, check_int, default_illegal_reward, game_from_options
from .._tessly import PyTessly
from ..agents.baselines import Agent
from ..agents.registry import check_agent_name, make_agent, registered
from ..envs.forms import FULL
from ..facts import NUM_ACTIONS, NUM_AGENTS, REWARD_MODES
from ..observation import Observation
from ..outcome import exact_outcome
from ..turns import AgentFn, play_until

# What RLlib's multi-agent API passes around: one entry per agent (and "__all__").
MultiAgentDict = dict[str, Any]
StepResult = tuple[MultiAgentDict, MultiAgentDict, MultiAgentDict, MultiAgentDict, MultiAgentDict]

AGENT_IDS = tuple(f"player_{seat}" for seat in range(NUM_AGENTS))
# Agents that the env can play itself, out of RLlib's sight: every registered name (with
# "policy:PATH", a network's weights at PATH, and budgets such as "mcts:200").
BASELINES = registered()
# How a learner's seat is chosen against a string of opponents: per episode from the env's
# generator, in turn (episode k of this env at seat k % 4), or one fixed seat.
LEARNER_SEATS = ("random", "rotate", 0, 1, 2, 3)
# The keys of an observation: the ones RLlib's action-masking modules look for.
OBS_KEY = "observations"
MASK_KEY = "action_mask"


def observation_space() -> gym.spaces.Dict:
    """The observation space of every agent: the (20, 20, 100) uint8 planes of
    `Observation.planes` and the (36400,) int8 mask of legal actions."""
    return gym.spaces.Dict(
        {
            OBS_KEY: FULL.single_space(),
            MASK_KEY: gym.spaces.Box(0, 1, (NUM_ACTIONS,), np.int8),
        }
    )


def seat_name(seat: int | str) -> str:
    """The agent id of a seat given as 0..3 or "player_k"."""
    if isinstance(seat, str) and seat in AGENT_IDS:
        return seat
    if isinstance(seat, int) and not isinstance(seat, bool) and 0 <= seat < len(AGENT_IDS):
        return AGENT_IDS[seat]
    accepted = ", ".join([*(repr(a) for a in AGENT_IDS), "0..3"])
    raise ValueError(f"Unknown seat {seat!r}; accepted: {accepted}")


def check_baseline(agent: Any, where: str = "") -> str:
    """`agent` if it names an agent the env can play, else ValueError naming the accepted
    ones (the weights of a "policy:PATH" are read here, so a bad path fails at once)."""
    check_agent_name(agent, where)
    return str(agent)


def hidden_seats(opponents: Mapping[int | str, str]) -> dict[int, str]:
    """{seat: baseline} from a mapping of seats (0..3 or "player_k") to baseline names; at
    least one seat must stay with RLlib."""
    seats: dict[int, str] = {}
    for seat, agent in opponents.items():
        name = seat_name(seat)
        seats[AGENT_IDS.index(name)] = check_baseline(agent, f" for seat {name!r}")
    if len(seats) == NUM_AGENTS:
        raise ValueError("Every seat is given to a baseline agent: leave at least one seat to RLlib")
    return seats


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

    Baseline opponents can play inside the env, where RLlib never sees their moves, so that
    every env step RLlib samples is a move of an agent it trains:

    - ``"opponents": {seat: "greedy", ...}`` (seats 0..3 or "player_k"; any agent name:
      "random", "greedy", "lookahead", "mcts", "learned" or "policy:PATH") gives those
      seats to those agents, the others stay RLlib agents;
    - ``"opponents": "greedy"`` (or another agent name) gives three seats to it around one RLlib
      agent, whose seat follows ``"learner_seat"``: "random" (drawn per episode from the
      env's generator, seeded by ``reset(seed=...)``), "rotate" (the k-th finished episode
      of this env at seat k % 4, so that any four in a row cover every seat once) or a
      fixed seat 0..3.

    Only the RLlib agents get observations, rewards and infos. Their last info also holds,
    under "baselines", the seat id, agent name, "score", "rank" and "win_share" of each
    baseline seat.

    The masking modules never choose an illegal action (mask 0). One that comes anyway,
    say from an unmasked policy, ends the match, as does anything that is not an action
    index (a float, a string, a bool, a number outside 0..36399): the mover gets `illegal_reward` (by
    default one below the worst final value of the reward mode), the others 0, and every
    last info has "illegal_action" True (and no "rank" or "win_share").

    `config` (RLlib's env_config) takes "reward_mode", "illegal_reward", "opponents" and
    "learner_seat". ``reset(options={"state": b})`` starts from a game saved with
    `PyTessly.to_bytes`.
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
        opponents = config.pop("opponents", None)
        learner_seat = config.pop("learner_seat", "random")
        if config:
            accepted = "'reward_mode', 'illegal_reward', 'opponents', 'learner_seat'"
            raise ValueError(f"Unknown env_config keys {sorted(config)!r}; accepted: {accepted}")
        # The opponent of every baseline seat when they are one name around a moving learner.
        self.opponent: str | None = None
        self.fixed_hidden: dict[int, str] = {}
        if isinstance(opponents, str):
            self.opponent = check_baseline(opponents)
            if learner_seat not in LEARNER_SEATS or isinstance(learner_seat, bool):
                raise ValueError(f"Unknown learner_seat {learner_seat!r}; accepted: 'random', 'rotate', 0..3")
        elif opponents is not None:
            if not isinstance(opponents, Mapping):
                raise ValueError(f"opponents must be a baseline name or a mapping of seats to them, not {opponents!r}")
            self.fixed_hidden = hidden_seats(opponents)
        self.learner_seat = learner_seat
        self.possible_agents = list(AGENT_IDS)
        self.agents = [AGENT_IDS[seat] for seat in range(NUM_AGENTS) if seat not in self.fixed_hidden]
        space = observation_space()
        self.observation_spaces = dict.fromkeys(AGENT_IDS, space)
        self.action_spaces: dict[str, gym.Space[Any]] = {agent: gym.spaces.Discrete(NUM_ACTIONS) for agent in AGENT_IDS}
        self.game = PyTessly()
        self.rng = np.random.default_rng()
        self.finished_episodes = 0
        # The agent playing each hidden seat in the current match, and its name; the agents
        # made so far, by seat and name (a network's weights are read once).
        self.hidden: dict[int, Agent | AgentFn] = {}
        self.hidden_names: dict[int, str] = {}
        self._agents: dict[tuple[int, str], Agent | AgentFn] = {}
        self._finished = True  # until reset()

    def _observe(self, seat: int) -> dict[str, np.ndarray]:
        obs = Observation(self.game.observe(seat))
        return {OBS_KEY: obs.planes(), MASK_KEY: obs.action_mask.view(np.int8)}

    def _hidden_names(self) -> dict[int, str]:
        """The baseline of every hidden seat for a new match."""
        if self.opponent is None:
            return self.fixed_hidden
        if self.learner_seat == "random":
            learner = int(self.rng.integers(NUM_AGENTS))
        elif self.learner_seat == "rotate":
            learner = self.finished_episodes % NUM_AGENTS
        else:
            learner = int(self.learner_seat)
        return {seat: self.opponent for seat in range(NUM_AGENTS) if seat != learner}

    def _agent(self, seat: int, name: str) -> Agent | AgentFn:
        """The agent `name` for `seat`, reseeded from the env's generator for a new match."""
        agent = self._agents.get((seat, name))
        if agent is None:
            agent = self._agents[seat, name] = make_agent(name)
        reset = getattr(agent, "reset", None)
        if reset is not None:
            reset(int(self.rng.integers(2**63)))
        return agent

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[MultiAgentDict, MultiAgentDict]:
        # The game is deterministic; `seed` seeds the learner's seat and the baselines' ties.
        if seed is not None:
            self.rng = np.random.default_rng(seed)
        game = game_from_options(options)
        if game.is_over:
            raise ValueError("The game in options['state'] is already over; no agent can move")
        names = self._hidden_names()
        hidden = {seat: self._agent(seat, name) for seat, name in names.items()}
        previous = self.game, self.hidden, self.hidden_names
        self.game, self.hidden, self.hidden_names = game, hidden, names
        self._play_hidden()
        if game.is_over:
            self.game, self.hidden, self.hidden_names = previous
            raise ValueError("The match in options['state'] ends before an RLlib agent moves")
        self._finished = False
        self.agents = [AGENT_IDS[seat] for seat in range(NUM_AGENTS) if seat not in hidden]
        mover = self.game.agent_selection
        return {AGENT_IDS[mover]: self._observe(mover)}, {}

    def _play_hidden(self) -> None:
        """Passes done seats and moves the baseline seats until an RLlib agent is to move
        or the match is over."""
        play_until(self.game, self.hidden)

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
        self._play_hidden()
        if game.is_over:
            return self._end(illegal_by=None)
        # RLlib wants a reward with every observation of an agent that acted before.
        agent = AGENT_IDS[game.agent_selection]
        observations = {agent: self._observe(game.agent_selection)}
        return observations, {agent: 0.0}, {"__all__": False}, {"__all__": False}, {}

    def _end(self, illegal_by: int | None) -> StepResult:
        """Every RLlib agent's last observation, reward, termination and info."""
        game = self.game
        self._finished = True
        self.finished_episodes += 1
        scores = game.scores
        infos: dict[str, dict[str, Any]] = {
            agent: {"score": scores[seat], "illegal_action": illegal_by is not None}
            for seat, agent in enumerate(AGENT_IDS)
        }
        outcome = exact_outcome(game, self.reward_mode)
        if illegal_by is None and outcome is not None:
            rewards = outcome
            for mode in ("rank", "win_share"):
                for info, value in zip(infos.values(), exact_outcome(game, mode) or []):
                    info[mode] = value
        else:
            rewards = [self.illegal_reward if seat == illegal_by else 0.0 for seat in range(NUM_AGENTS)]
        baselines = {
            AGENT_IDS[seat]: {"agent": name, **infos[AGENT_IDS[seat]]} for seat, name in self.hidden_names.items()
        }
        visible = [seat for seat in range(NUM_AGENTS) if seat not in self.hidden]
        for seat in visible:
            infos[AGENT_IDS[seat]]["baselines"] = baselines
        agents = [AGENT_IDS[seat] for seat in visible]
        observations = {AGENT_IDS[seat]: self._observe(seat) for seat in visible}
        terminateds = dict.fromkeys([*agents, "__all__"], True)
        truncateds = dict.fromkeys([*agents, "__all__"], False)
        return (
            observations,
            {AGENT_IDS[seat]: rewards[seat] for seat in visible},
            terminateds,
            truncateds,
            {agent: infos[agent] for agent in agents},
        )
