"""Compatibility names for the trained networks as agents, which now live in
`tessly_rl.agents.learned`; kept so that older imports still work."""

from ..agents.learned import (
    POLICY_PREFIX,
    SHIPPED_WEIGHTS,
    NumpyNet,
    PolicyAgent,
    check_archive,
    check_hyper,
    checked_weights,
    choose_actions,
    learned_agent,
    load_weights,
    observation_inputs,
    one_blas_thread,
    open_regular_file,
    own_moves,
    policy_agent,
    read_arrays,
    shipped_weights,
    weight_shapes,
)
from ..facts import BOARD_PLANES, NUM_CONSTANTS

__all__ = [
    "BOARD_PLANES",
    "NUM_CONSTANTS",
    "POLICY_PREFIX",
    "SHIPPED_WEIGHTS",
    "NumpyNet",
    "PolicyAgent",
    "check_archive",
    "check_hyper",
    "checked_weights",
    "choose_actions",
    "open_regular_file",
    "own_moves",
    "read_arrays",
    "weight_shapes",
    "learned_agent",
    "load_weights",
    "observation_inputs",
    "one_blas_thread",
    "policy_agent",
    "shipped_weights",
]
