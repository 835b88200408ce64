"""The agents, for whoever plays against the game or measures a policy: the baseline and
search agents (`baselines`), trained networks played without torch (`learned`), and every
agent by name with `make_agent` and `register` (`registry`). What an agent is, `AgentFn`,
is in `tessly_rl.turns`."""

from .baselines import (
    AGENTS,
    Agent,
    GreedyAgent,
    LookaheadAgent,
    MCTSAgent,
    RandomAgent,
    agent_action,
    play_match,
)
from .budget import check_budget
from .registry import (
    LEARNED_NAME,
    POLICY_PREFIX,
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
    "is_agent_name",
    "make_agent",
    "parse_agent",
    "play_match",
    "register",
    "registered",
    "unknown_agent",
    "unregister",
]
