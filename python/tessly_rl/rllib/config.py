"""Self-play PPO on the game: seat-to-module mapping, metrics and a ready config."""

from __future__ import annotations

import math
import zlib
from collections.abc import Mapping
from typing import Any

from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.callbacks.callbacks import RLlibCallback
from ray.rllib.core.rl_module.multi_rl_module import MultiRLModuleSpec
from ray.rllib.core.rl_module.rl_module import RLModuleSpec

from .._options import check_choice
from ..facts import NUM_AGENTS, REWARD_MODES
from .env import AGENT_IDS, LEARNER_SEATS, TesslyMultiAgentEnv, check_baseline, hidden_seats
from .module import DEFAULT_MODEL_CONFIG, TesslyTorchRLModule

# The module every RLlib agent maps to.
SHARED_POLICY = "shared"


def seat_mapping(opponents: Mapping[int | str, str] | None = None) -> dict[str, str]:
    """Who plays each agent under `ppo_config`: SHARED_POLICY, or the agent ("greedy",
    "random", "lookahead", "mcts", "learned" or "policy:PATH") that `opponents` gives the
    seat (0..3 or "player_k") to, which then plays inside the env."""
    mapping = dict.fromkeys(AGENT_IDS, SHARED_POLICY)
    pinned = {seat: agent for seat, agent in (opponents or {}).items() if agent != SHARED_POLICY}
    for seat, agent in hidden_seats(pinned).items():
        mapping[AGENT_IDS[seat]] = agent
    return mapping


class SeatMapping:
    """A policy_mapping_fn (picklable) that maps each agent by a fixed table."""

    def __init__(self, mapping: Mapping[str, str]) -> None:
        self.mapping = dict(mapping)

    def __call__(self, agent_id: str, episode: Any = None, **kwargs: Any) -> str:
        return self.mapping[agent_id]


class AgainstBaseline:
    """A policy_mapping_fn for configs that give seats to `BaselineRLModule`s: one seat,
    drawn per episode from a hash of its id (so over many episodes `policy` plays every
    seat about equally often), plays `policy`; the other three play the module `baseline`.
    RLlib then samples the baselines' moves too, three quarters of the env steps, and
    trains on none of them: `ppo_config` plays its baselines inside the env instead."""

    def __init__(self, policy: str = SHARED_POLICY, baseline: str = "greedy") -> None:
        self.policy = policy
        self.baseline = baseline

    def __call__(self, agent_id: str, episode: Any = None, **kwargs: Any) -> str:
        episode_id = str(getattr(episode, "id_", ""))
        learner_seat = zlib.crc32(episode_id.encode()) % len(AGENT_IDS)
        return self.policy if agent_id == AGENT_IDS[learner_seat] else self.baseline


class TesslyMetrics(RLlibCallback):
    """Logs the numbers that show progress, from every finished match:

    - ``tessly/seat/player_k/{rank,score,win_share}``: per seat of an RLlib agent;
    - ``tessly/policy/<name>/{rank,score,win_share}``: per module, over the seats it
      played, and per baseline agent playing inside the env;
    - ``tessly/illegal_actions``: matches ended by an illegal action (0 with the masking
      modules), and ``tessly/matches``: the matches finished.

    In training these are means over the last 100 matches; in the evaluation of
    `ppo_config`, means over the matches of that evaluation round.

    rank is the "rank" outcome (1 first ... 0 last, ties sharing) and score the game score,
    whatever the reward mode; they land in the results under ``env_runners`` (and
    ``evaluation/env_runners``). RLlib's own episode return is no measure here: in "rank"
    mode the four returns always sum to 2. For the same reason a policy that holds every
    seat has a mean rank of 0.5: in pure self-play watch its score, the per-seat values
    and its rank against the greedy agents in evaluation.
    """

    def on_episode_end(
        self, *, episode: Any, metrics_logger: Any = None, env_runner: Any = None, **kwargs: Any
    ) -> None:
        if metrics_logger is None:
            return
        infos = episode.get_infos(-1)
        illegal = any(info.get("illegal_action", False) for info in infos.values())
        metrics_logger.log_value(("tessly", "matches"), 1, reduce="sum")
        metrics_logger.log_value(("tessly", "illegal_actions"), int(illegal), reduce="sum")
        if illegal or not infos:
            return
        # Means over the last 100 matches in training. An evaluation of `ppo_config` (one
        # learner, the seats in turn on one env) averages exactly its own matches: each
        # round gives a seat a quarter of them, the learner all, the baselines three each.
        matches = _evaluation_matches(env_runner)
        seat_window, policy_window = (100, 100) if matches is None else (max(matches // 4, 1), matches)
        for agent, info in infos.items():
            self._log(metrics_logger, ("seat", agent), info, seat_window)
            self._log(metrics_logger, ("policy", episode.module_for(agent)), info, policy_window)
        # Every RLlib agent's info holds the same outcomes of the env's own seats: log them once.
        for info in next(iter(infos.values())).get("baselines", {}).values():
            window = 100 if matches is None else 3 * matches
            self._log(metrics_logger, ("policy", info["agent"]), info, window)

    @staticmethod
    def _log(metrics_logger: Any, where: tuple[str, str], info: Any, window: int) -> None:
        for key in ("rank", "score", "win_share"):
            metrics_logger.log_value(("tessly", *where, key), float(info[key]), reduce="mean", window=window)


def _evaluation_matches(env_runner: Any) -> int | None:
    """The matches of one evaluation round when `env_runner` runs one, else None."""
    config = getattr(env_runner, "config", None)
    if not getattr(config, "in_evaluation", False):
        return None
    duration = getattr(config, "evaluation_duration", None)
    unit = getattr(config, "evaluation_duration_unit", None)
    return duration if unit == "episodes" and isinstance(duration, int) else None


def ppo_config(
    *,
    reward_mode: str = "rank",
    opponents: Mapping[int | str, str] | str | None = None,
    learner_seat: int | str = "random",
    env_runners: int = 1,
    envs_per_env_runner: int = 1,
    train_batch_size: int = 2048,
    minibatch_size: int = 256,
    num_epochs: int = 4,
    lr: float = 3e-4,
    model_config: Mapping[str, Any] | None = None,
    evaluation_interval: int | None = 5,
    evaluation_episodes: int = 200,
) -> PPOConfig:
    """A PPOConfig that trains one policy, SHARED_POLICY (`TesslyTorchRLModule`,
    `model_config` goes to it): ``ppo_config().build_algo()`` and then ``algo.train()``.

    By default it holds every seat (self-play). `opponents` puts other agents in (any
    agent name: "greedy", "random", "lookahead", "mcts", "learned", "policy:PATH"):
    ``"greedy"`` for three of them around one learner whose seat is drawn per episode
    (`learner_seat` "random", or "rotate", or a fixed seat 0..3); ``{seat: "greedy"}``
    (seats 0..3 or "player_k") for fixed seats, the others self-play. These agents play
    inside the env, so that every sampled env step is a move of the learner and the whole
    train batch trains it. Rewards are the final values in `reward_mode`.

    Every `evaluation_interval` iterations (None: never), the shared policy plays
    `evaluation_episodes` matches (rounded up to a multiple of 4) against three greedy
    agents, taking the four seats in turn, so that each seat plays the same number of
    them; ``evaluation/env_runners/tessly/policy/shared/rank`` is its mean rank there. The
    `TesslyMetrics` callback logs per-seat and per-policy rank and score. Change anything
    else on the returned config as usual.
    """
    check_choice("reward mode", reward_mode, REWARD_MODES)
    env_config: dict[str, Any] = {"reward_mode": reward_mode}
    if isinstance(opponents, str):
        check_baseline(opponents)
        if learner_seat not in LEARNER_SEATS or isinstance(learner_seat, bool):
            raise ValueError(f"Unknown learner_seat {learner_seat!r}; accepted: 'random', 'rotate', 0..3")
        env_config |= {"opponents": opponents, "learner_seat": learner_seat}
    elif opponents is not None:
        hidden = {agent: name for agent, name in seat_mapping(opponents).items() if name != SHARED_POLICY}
        if hidden:
            env_config["opponents"] = hidden
    if env_runners < 0 or envs_per_env_runner < 1:
        raise ValueError(
            f"Need env_runners >= 0 and envs_per_env_runner >= 1, got {env_runners}, {envs_per_env_runner}"
        )
    if evaluation_interval is not None and evaluation_interval < 1:
        raise ValueError(f"evaluation_interval must be None or at least 1, got {evaluation_interval}")
    if evaluation_episodes < 1:
        raise ValueError(f"evaluation_episodes must be at least 1, got {evaluation_episodes}")
    # The module builds itself lazily on the env runners: check its options here, at once.
    unknown = set(model_config or {}) - set(DEFAULT_MODEL_CONFIG)
    if unknown:
        accepted = ", ".join(repr(k) for k in DEFAULT_MODEL_CONFIG)
        raise ValueError(f"Unknown model_config keys {sorted(unknown)!r}; accepted: {accepted}")

    spec = RLModuleSpec(module_class=TesslyTorchRLModule, model_config=dict(model_config or {}))
    config = (
        PPOConfig()
        .environment(TesslyMultiAgentEnv, env_config=env_config)
        .multi_agent(
            policies={SHARED_POLICY},
            policy_mapping_fn=SeatMapping(dict.fromkeys(AGENT_IDS, SHARED_POLICY)),
            policies_to_train=[SHARED_POLICY],
        )
        .rl_module(rl_module_spec=MultiRLModuleSpec(rl_module_specs={SHARED_POLICY: spec}))
        .env_runners(num_env_runners=env_runners, num_envs_per_env_runner=envs_per_env_runner)
        .training(
            train_batch_size_per_learner=train_batch_size,
            minibatch_size=minibatch_size,
            num_epochs=num_epochs,
            lr=lr,
            # Rewards come only at the end of a match of at most 21 moves per seat.
            gamma=1.0,
            lambda_=0.95,
            entropy_coeff=0.01,
        )
        .callbacks(TesslyMetrics)
    )
    if evaluation_interval is not None:
        # One env on the local runner, taking the seats in turn: each seat gets a quarter.
        episodes = NUM_AGENTS * math.ceil(evaluation_episodes / NUM_AGENTS)
        evaluation_env = {"reward_mode": reward_mode, "opponents": "greedy", "learner_seat": "rotate"}
        config = config.evaluation(
            evaluation_interval=evaluation_interval,
            evaluation_duration=episodes,
            evaluation_duration_unit="episodes",
            evaluation_num_env_runners=0,
            evaluation_config={"env_config": evaluation_env, "num_envs_per_env_runner": 1, "explore": False},
        )
    return config
