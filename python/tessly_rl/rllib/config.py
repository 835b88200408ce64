"""Self-play PPO on the game: seat-to-module mapping, metrics and a ready config."""

from __future__ import annotations

import zlib
from collections.abc import Mapping
from typing import Any

from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.callbacks.callbacks import RLlibCallback
from ray.rllib.core.rl_module.multi_rl_module import MultiRLModuleSpec
from ray.rllib.core.rl_module.rl_module import RLModuleSpec

from .._options import REWARD_MODES, check_choice
from ..agents import AGENTS
from .env import AGENT_IDS, TesslyMultiAgentEnv
from .module import DEFAULT_MODEL_CONFIG, BaselineRLModule, TesslyTorchRLModule

# The module every seat maps to unless pinned to a baseline agent.
SHARED_POLICY = "shared"
# Baseline agents that a seat can be pinned to; each is a frozen module of that name.
BASELINES = tuple(AGENTS)  # "random", "greedy", "lookahead", "mcts"


def _seat_name(seat: int | str) -> str:
    if isinstance(seat, str) and seat in AGENT_IDS:
        return seat
    if isinstance(seat, int) and not isinstance(seat, bool) and 0 <= seat < len(AGENT_IDS):
        return AGENT_IDS[seat]
    accepted = ", ".join([*(repr(a) for a in AGENT_IDS), "0..3"])
    raise ValueError(f"Unknown seat {seat!r}; accepted: {accepted}")


def seat_mapping(opponents: Mapping[int | str, str] | None = None) -> dict[str, str]:
    """Which module plays each agent: SHARED_POLICY for every seat, except the seats (0..3
    or "player_k") that `opponents` pins to a baseline agent (one of `BASELINES`)."""
    mapping = dict.fromkeys(AGENT_IDS, SHARED_POLICY)
    for seat, agent in (opponents or {}).items():
        name = _seat_name(seat)
        if agent not in BASELINES and agent != SHARED_POLICY:
            accepted = ", ".join(repr(a) for a in (SHARED_POLICY, *BASELINES))
            raise ValueError(f"Unknown agent {agent!r} for seat {name!r}; accepted: {accepted}")
        mapping[name] = agent
    if SHARED_POLICY not in mapping.values():
        raise ValueError("Every seat is pinned to a baseline agent: leave at least one seat to the shared policy")
    return mapping


class SeatMapping:
    """A policy_mapping_fn (picklable) that maps each agent by a fixed table."""

    def __init__(self, mapping: Mapping[str, str]) -> None:
        self.mapping = dict(mapping)

    def __call__(self, agent_id: str, episode: Any = None, **kwargs: Any) -> str:
        return self.mapping[agent_id]


class AgainstBaseline:
    """A policy_mapping_fn for evaluation: one seat, drawn per episode from a hash of its
    id (so over many episodes `policy` plays every seat about equally often), plays
    `policy`; the other three play `baseline`."""

    def __init__(self, policy: str = SHARED_POLICY, baseline: str = "greedy") -> None:
        self.policy = policy
        self.baseline = baseline

    def __call__(self, agent_id: str, episode: Any = None, **kwargs: Any) -> str:
        episode_id = str(getattr(episode, "id_", ""))
        learner_seat = zlib.crc32(episode_id.encode()) % len(AGENT_IDS)
        return self.policy if agent_id == AGENT_IDS[learner_seat] else self.baseline


class TesslyMetrics(RLlibCallback):
    """Logs the numbers that show progress, from every finished match:

    - ``tessly/seat/player_k/{rank,score,win_share}``: per seat;
    - ``tessly/policy/<module>/{rank,score,win_share}``: per module, over the seats it played;
    - ``tessly/illegal_actions``: matches ended by an illegal action (0 with the masking modules).

    rank is the "rank" outcome (1 first ... 0 last, ties sharing) and score the game score,
    whatever the reward mode; they land in the results under ``env_runners`` (and
    ``evaluation/env_runners``). RLlib's own episode return is no measure here: in "rank"
    mode the four returns always sum to 2. For the same reason a policy that holds every
    seat has a mean rank of 0.5: in pure self-play watch its score, the per-seat values
    and its rank against the greedy agents in evaluation.
    """

    def on_episode_end(self, *, episode: Any, metrics_logger: Any = None, **kwargs: Any) -> None:
        if metrics_logger is None:
            return
        infos = episode.get_infos(-1)
        illegal = any(info.get("illegal_action", False) for info in infos.values())
        metrics_logger.log_value(("tessly", "illegal_actions"), int(illegal), reduce="sum")
        if illegal:
            return
        for agent, info in infos.items():
            module = episode.module_for(agent)
            for key in ("rank", "score", "win_share"):
                value = float(info[key])
                metrics_logger.log_value(("tessly", "seat", agent, key), value, reduce="mean", window=100)
                metrics_logger.log_value(("tessly", "policy", module, key), value, reduce="mean", window=100)


def ppo_config(
    *,
    reward_mode: str = "rank",
    opponents: Mapping[int | str, str] | None = None,
    env_runners: int = 1,
    envs_per_env_runner: int = 1,
    train_batch_size: int = 2048,
    minibatch_size: int = 256,
    num_epochs: int = 4,
    lr: float = 3e-4,
    model_config: Mapping[str, Any] | None = None,
    evaluation_interval: int | None = 5,
    evaluation_episodes: int = 8,
) -> PPOConfig:
    """A PPOConfig that trains one shared policy by self-play: ``ppo_config().build_algo()``
    and then ``algo.train()``.

    Every seat maps to the module SHARED_POLICY (`TesslyTorchRLModule`, `model_config`
    goes to it) unless `opponents` pins it ({seat: one of `BASELINES`}, seats 0..3 or
    "player_k") to a frozen `BaselineRLModule`. Rewards are the final values in
    `reward_mode`. Every `evaluation_interval` iterations (None: never), the shared policy
    plays `evaluation_episodes` matches against three greedy agents, on seats spread by
    `AgainstBaseline`,
    and ``evaluation/env_runners/tessly/policy/shared/rank`` is its mean rank there. The
    `TesslyMetrics` callback logs per-seat and per-policy rank and score. Change anything
    else on the returned config as usual.
    """
    check_choice("reward mode", reward_mode, REWARD_MODES)
    mapping = seat_mapping(opponents)
    if env_runners < 0 or envs_per_env_runner < 1:
        raise ValueError(
            f"Need env_runners >= 0 and envs_per_env_runner >= 1, got {env_runners}, {envs_per_env_runner}"
        )
    if evaluation_interval is not None and evaluation_interval < 1:
        raise ValueError(f"evaluation_interval must be None or at least 1, got {evaluation_interval}")
    # The module builds itself lazily on the env runners: check its options here, at once.
    unknown = set(model_config or {}) - set(DEFAULT_MODEL_CONFIG)
    if unknown:
        accepted = ", ".join(repr(k) for k in DEFAULT_MODEL_CONFIG)
        raise ValueError(f"Unknown model_config keys {sorted(unknown)!r}; accepted: {accepted}")

    baselines = {agent for agent in mapping.values() if agent != SHARED_POLICY}
    if evaluation_interval is not None:
        baselines.add("greedy")
    specs = {SHARED_POLICY: RLModuleSpec(module_class=TesslyTorchRLModule, model_config=dict(model_config or {}))}
    for agent in sorted(baselines):
        specs[agent] = RLModuleSpec(module_class=BaselineRLModule, model_config={"agent": agent})

    config = (
        PPOConfig()
        .environment(TesslyMultiAgentEnv, env_config={"reward_mode": reward_mode})
        .multi_agent(
            policies=set(specs),
            policy_mapping_fn=SeatMapping(mapping),
            policies_to_train=[SHARED_POLICY],
        )
        .rl_module(rl_module_spec=MultiRLModuleSpec(rl_module_specs=specs))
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
        config = config.evaluation(
            evaluation_interval=evaluation_interval,
            evaluation_duration=evaluation_episodes,
            evaluation_duration_unit="episodes",
            evaluation_num_env_runners=0,
            evaluation_config={"policy_mapping_fn": AgainstBaseline(SHARED_POLICY, "greedy"), "explore": False},
        )
    return config
