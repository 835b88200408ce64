"""The agents, for whoever plays against the game or measures a policy: the baseline and
search agents, their names and `make_agent` (`baselines`), and trained networks played
without torch (`learned`). What an agent is, `AgentFn`, is in `tessly_rl.turns`."""

from .baselines import (
    ACTION_REACH,
    AGENTS,
    LEARNED_NAME,
    POLICY_PREFIX,
    Agent,
    GreedyAgent,
    LookaheadAgent,
    MCTSAgent,
    RandomAgent,
    agent_action,
    agent_list,
    agent_names_text,
    check_agent_name,
    greedy_best,
    greedy_key,
    is_agent_name,
    make_agent,
    play_match,
)

__all__ = [
    "ACTION_REACH",
    "AGENTS",
    "LEARNED_NAME",
    "POLICY_PREFIX",
    "Agent",
    "GreedyAgent",
    "LookaheadAgent",
    "MCTSAgent",
    "RandomAgent",
    "agent_action",
    "agent_list",
    "agent_names_text",
    "check_agent_name",
    "greedy_best",
    "greedy_key",
    "is_agent_name",
    "make_agent",
    "play_match",
]
