"""The league of ``tessly-rl train --method search --league NAMES``: opponents other than
the current network's search that a share of the self-play games seat.

A league name is `PAST` (one of the run's own kept checkpoints, ``checkpoints/NNNN.npz``,
drawn per game), a network agent (``learned``, ``policy:PATH``) or a native policy the
engine chooses for itself (``random``, ``greedy``, ``lookahead``, ``mcts``, ``mcts:N``).
The networks' weights travel to the workers as arrays (`NumpyNet.arrays`), so a worker on
another machine (a Ray actor) needs no file of the run. This module imports no torch.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from ..agents.learned import LEARNED_NAME, POLICY_NAME, PolicyAgent
from ..agents.registry import parse_agent

# The league name of the run's own checkpoints, and the prefix of each one's network name.
PAST = "past"
PAST_PREFIX = "past:"


def past_name(index: int) -> str:
    """The network name of the run's checkpoint `index` (``checkpoints/NNNN.npz``)."""
    return f"{PAST_PREFIX}{index:04d}"


def is_network(name: str) -> bool:
    """Whether a checked league name is a network's (one the workers are given weights of)."""
    return name.startswith(PAST_PREFIX) or parse_agent(name).entry.name in (LEARNED_NAME, POLICY_NAME)


def check_league_name(name: str) -> str:
    """`name` if it can be a league opponent; ValueError saying why not otherwise."""
    if name == PAST:
        return name
    spec = parse_agent(name, " in the league")
    if spec.entry.name == POLICY_NAME:
        path = spec.argument or ""
        if not os.path.isfile(path):
            raise ValueError(f"League opponent {name!r}: there is no such network file {path!r}")
        return spec.text
    if spec.entry.name == LEARNED_NAME:
        return spec.text
    if spec.plays_natively():
        return spec.text
    raise ValueError(
        f"League opponent {name!r} is neither a network (past, learned, policy:PATH) nor a native policy "
        "(random, greedy, lookahead, mcts, mcts:N)"
    )


def check_league(names: tuple[str, ...]) -> tuple[str, ...]:
    """The league's names checked (`check_league_name`), each once."""
    checked = tuple(check_league_name(name) for name in names)
    if len(set(checked)) != len(checked):
        raise ValueError(f"the league names an opponent twice: {','.join(names)}")
    return checked


def league_type(text: str) -> tuple[str, ...]:
    """The argument type of ``--league``: comma-separated names, refused at once when one
    cannot be an opponent."""
    try:
        return check_league(tuple(name.strip() for name in text.split(",")))
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None


def network_arrays(name: str) -> dict[str, np.ndarray]:
    """The weights of the league's network agent `name` (``learned`` or ``policy:PATH``),
    read now; ValueError naming the file if it cannot be."""
    agent = parse_agent(name).make()
    if not isinstance(agent, PolicyAgent):
        raise ValueError(f"League opponent {name!r} is not a network")
    return agent.net.arrays()
