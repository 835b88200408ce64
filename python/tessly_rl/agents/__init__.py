"""The agents, for whoever plays against the game or measures a policy: the baseline and
search agents (`baselines`), trained networks played without torch (`learned`), and every
agent by name with `make_agent` and `register` (`registry`). What an agent is, `AgentFn`,
is in `tessly_rl.turns`."""

from .baselines import (
    ACTION_REACH,
    AGENTS,
    Agent,
    GreedyAgent,
    LookaheadAgent,
    MCTSAgent,
    RandomAgent,
    agent_action,
    greedy_best,
    greedy_key,
    play_match,
)
from .budget import check_budget
from .learned import LEARNED_NAME, POLICY_PREFIX
from .registry import (
    AgentEntry,
    AgentSpec,
    agent_list,
    agent_names_text,
    check_agent_name,
    entry,
    is_agent_name,
    make_agent,
    parse_agent,
    register,
    registered,
    unknown_agent,
    unregister,
)

__all__ = [
    "ACTION_REACH",
    "AGENTS",
    "LEARNED_NAME",
    "POLICY_PREFIX",
    "Agent",
    "AgentEntry",
    "AgentSpec",
    "GreedyAgent",
    "LookaheadAgent",
    "MCTSAgent",
    "RandomAgent",
    "agent_action",
    "agent_list",
    "agent_names_text",
    "check_agent_name",
    "check_budget",
    "entry",
    "greedy_best",
    "greedy_key",
    "is_agent_name",
    "make_agent",
    "parse_agent",
    "play_match",
    "register",
    "registered",
    "unknown_agent",
    "unregister",
]
