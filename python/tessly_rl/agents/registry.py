"""Every agent by name, in one table that every consumer asks: `make_agent`, the command
lines, the batched environments' opponents, the RLlib env and baseline module, the play
server and the trainer.

An entry says how to make the agent (a factory taking a seed and budget keywords), which
native policy plays it inside a batch (if any) and with which budget keywords, whether it
takes the whole game, and optionally a batched chooser that picks for many games at once.
`register` adds one; a Python-only agent registered once is then an opponent everywhere.

Names: ``NAME``, or for an agent with a budget ``NAME:BUDGET`` where BUDGET is
colon-separated items, each ``KEY=VALUE`` or one bare value for the first budget keyword:
``mcts:200`` (200 simulations), ``mcts:simulations=200:threads=2:milliseconds=50``. An
agent with an argument takes the rest of the name as it: ``policy:PATH``.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _batch
from ..turns import AgentFn
from .baselines import GreedyAgent, LookaheadAgent, MCTSAgent, RandomAgent
from .budget import BUDGET_KEYWORDS, check_budget
from .guided import DEFAULT_GUIDED_SIMULATIONS, GUIDED_NAME, guided_agent, guided_teacher
from .learned import LEARNED_NAME, POLICY_NAME, POLICY_PREFIX, learned_agent, policy_agent

# What a batched chooser gets: the agent the entry made, the compact observations of the
# games where its seat is to move (``board`` (n, 20, 20, 12), ``pieces`` (n, 4, 21),
# ``done`` (n, 4), each in the mover's frame) and their (n, 36400) bool legal masks; it
# returns (n,) action indices in the mover's frame.
BatchChooser = Callable[[Any, dict[str, np.ndarray], np.ndarray], np.ndarray]

# A batched teacher that is no native policy: given a GameBatch, the agent spec, a seed
# (or None) and budget keywords, the action index (mover's frame) it picks in every game,
# -1 where a game is over; (N,) int64. It must not move the games.
BatchTeacher = Callable[[Any, "AgentSpec", int | None, dict[str, Any]], np.ndarray]


@dataclass(frozen=True)
class AgentEntry:
    """One agent name and what the consumers need to know of it.

    ``factory(seed, **budget)`` makes the agent (``factory(seed, argument)`` when the entry
    takes an ``argument``, whose placeholder, such as "PATH", the help texts show).
    ``native`` is the native policy that plays it inside a batch, with ``batch_budget`` the
    budget keywords the batch can give it; ``budget`` maps the keywords the agent takes to
    their defaults. ``takes_game`` says that it is called with the game, not an
    observation. ``batched`` chooses for many games at once (see `BatchChooser`), and
    ``teacher`` labels a whole batch's games for the trainer (see `BatchTeacher`)."""

    name: str
    factory: Callable[..., AgentFn]
    native: str | None = None
    budget: Mapping[str, Any] = field(default_factory=dict)
    batch_budget: tuple[str, ...] = ()
    takes_game: bool = False
    batched: BatchChooser | None = None
    argument: str | None = None
    teacher: BatchTeacher | None = None

    def forms(self) -> list[str]:
        """The name's forms for help texts and messages."""
        if self.argument is not None:
            if self.budget:
                return [self.name, f"{self.name}:BUDGET", f"{self.name}:{self.argument}"]
            return [f"{self.name}:{self.argument}"]
        return [self.name, f"{self.name}:BUDGET"] if self.budget else [self.name]


@dataclass(frozen=True)
class AgentSpec:
    """An agent name read against the registry: its entry, and its budget or argument."""

    text: str
    entry: AgentEntry
    budget: dict[str, Any]
    argument: str | None = None

    def make(self, seed: int | None = None) -> AgentFn:
        if self.entry.argument is not None and self.entry.budget:
            return self.entry.factory(seed, self.argument, **self.budget)
        if self.entry.argument is not None:
            return self.entry.factory(seed, self.argument)
        return self.entry.factory(seed, **self.budget)

    def plays_natively(self) -> bool:
        """Whether a batch can play it itself: a native policy, with a budget it can give."""
        return self.entry.native is not None and set(self.budget) <= set(self.entry.batch_budget)


_REGISTRY: dict[str, AgentEntry] = {}


def register(
    name: str,
    factory: Callable[..., AgentFn],
    *,
    native: str | None = None,
    budget: Mapping[str, Any] | None = None,
    batch_budget: Sequence[str] = (),
    takes_game: bool = False,
    batched: BatchChooser | None = None,
    argument: str | None = None,
    teacher: BatchTeacher | None = None,
    replace: bool = False,
) -> AgentEntry:
    """Adds an agent under `name` (see `AgentEntry` for the rest) and returns its entry;
    ValueError if the name is taken (unless `replace`) or cannot be an agent name."""
    if not isinstance(name, str) or not name or any(c in name for c in ":,=") or name != name.strip():
        raise ValueError(f"An agent name is a non-empty text without ':', ',', '=' or outer blanks, not {name!r}")
    if name in _REGISTRY and not replace:
        raise ValueError(f"An agent named {name!r} is already registered (pass replace=True to replace it)")
    if native is not None and native not in _batch.POLICIES:
        raise ValueError(f"Unknown native policy {native!r}; this build has: {', '.join(_batch.POLICIES)}")
    budget = dict(budget or {})
    for key in [*budget, *batch_budget]:
        if key not in BUDGET_KEYWORDS:
            raise ValueError(f"Unknown budget keyword {key!r}; accepted: {', '.join(BUDGET_KEYWORDS)}")
    entry = AgentEntry(name, factory, native, budget, tuple(batch_budget), takes_game, batched, argument, teacher)
    _REGISTRY[name] = entry
    return entry


def unregister(name: str) -> None:
    """Removes the agent `name` (KeyError if there is none)."""
    del _REGISTRY[name]


def registered() -> tuple[str, ...]:
    """The registered agent names, in the order they were registered."""
    return tuple(_REGISTRY)


def entry(name: str) -> AgentEntry:
    """The entry of an agent name (with or without its budget or argument)."""
    return parse_agent(name).entry


def agent_names_text(quoted: bool = False) -> str:
    """The accepted agent names, for messages and help texts."""
    forms = [form for item in _REGISTRY.values() for form in item.forms()]
    return ", ".join(repr(f) if quoted else f for f in forms)


def unknown_agent(name: Any, where: str = "") -> ValueError:
    """The one refusal of a name that is no agent's, listing the accepted ones."""
    return ValueError(f"Unknown agent {name!r}{where}; accepted: {agent_names_text(quoted=True)}")


def _budget_value(text: str) -> int | float | str:
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _parse_budget(item: AgentEntry, text: str) -> dict[str, Any]:
    keywords = tuple(item.budget)
    budget: dict[str, Any] = {}
    for part in text.split(":"):
        key, sep, value = part.partition("=")
        if not sep:
            if not keywords:
                raise ValueError(f"{item.name!r} takes no budget")
            key, value = keywords[0], part
        key = key.strip()
        if key in budget:
            raise ValueError(f"{key} is given twice")
        budget[key] = _budget_value(value.strip())
    return check_budget(budget, keywords, repr(item.name))


def parse_agent(name: Any, where: str = "") -> AgentSpec:
    """`name` read as an agent name; ValueError saying why it is none (`where` says whose it
    is in the message, as in " for seat 'player_2'")."""
    if isinstance(name, AgentSpec):
        return name
    if not isinstance(name, str):
        raise unknown_agent(name, where)
    base, sep, rest = name.partition(":")
    item = _REGISTRY.get(base)
    if item is None:
        raise unknown_agent(name, where)
    if item.argument is not None and item.budget:
        return _parse_budget_and_argument(name, item, rest if sep else "", where)
    if item.argument is not None:
        if not rest:
            raise ValueError(f"{base}: needs the {item.argument.lower()}{where}, as in {base}:{item.argument}")
        return AgentSpec(name, item, {}, rest)
    if not sep:
        return AgentSpec(name, item, {})
    try:
        budget = _parse_budget(item, rest)
    except ValueError as error:
        keys = tuple(item.budget)
        hint = f"; write {base}:N for {keys[0]}=N, or {base}:KEY=VALUE:... with keys {', '.join(keys)}" if keys else ""
        raise ValueError(f"Bad budget in the agent name {name!r}{where}: {error}{hint}") from None
    return AgentSpec(name, item, budget)


def _parse_budget_and_argument(name: str, item: AgentEntry, rest: str, where: str) -> AgentSpec:
    """An entry that takes a budget and an optional argument: the items of `rest` that are
    a bare number or KEY=VALUE of one of its budget keywords are the budget, the rest
    (joined by ':') the argument, as in "guided:16:runs/a/policy.npz"."""
    budget_items: list[str] = []
    argument_items: list[str] = []
    for part in rest.split(":") if rest else []:
        key, eq, _ = part.partition("=")
        numeric = isinstance(_budget_value(part.strip()), int | float)
        (budget_items if (eq and key.strip() in item.budget) or (not eq and numeric) else argument_items).append(part)
    try:
        budget = _parse_budget(item, ":".join(budget_items)) if budget_items else {}
    except ValueError as error:
        keys = ", ".join(item.budget)
        raise ValueError(f"Bad budget in the agent name {name!r}{where}: {error}; keys {keys}") from None
    return AgentSpec(name, item, budget, ":".join(argument_items) or None)


def check_agent_name(name: Any, where: str = "") -> AgentSpec:
    """The agent name read (ValueError saying why, unless `make_agent` can make it); an
    agent with an argument is made once, so that a "policy:PATH" whose weights cannot be
    read fails here (they are kept for the agents made later)."""
    spec = parse_agent(name, where)
    if spec.argument is not None:
        spec.make()
    return spec


def is_agent_name(name: str) -> bool:
    """Whether `name` has the form of an agent name (a "policy:PATH" is only read when made)."""
    try:
        parse_agent(name)
    except ValueError:
        return False
    return True


def make_agent(name: str, seed: int | None = None) -> AgentFn:
    """An agent by name: one of `registered()` ("random", "greedy", "lookahead", "mcts"
    with its default budget or "mcts:BUDGET", "learned" the shipped trained network,
    "policy:PATH" the network whose weights are at PATH, or one added by `register`)."""
    return parse_agent(name).make(seed)


def agent_list(text: str, counts: tuple[int, ...], what: str) -> tuple[str, ...]:
    """Comma-separated agent names, one for all or one per seat (`counts`), each one that
    `make_agent` can make; ArgumentTypeError saying what is wrong otherwise. The type of the
    command lines' agent options (``tessly-rl --agents``, ``tessly-rl play --agents``)."""
    names = tuple(name.strip() for name in text.split(","))
    if len(names) not in counts:
        raise argparse.ArgumentTypeError(
            f"{text!r}: give one agent for {what} or {counts[-1]} comma-separated agents, "
            f"each one of: {agent_names_text()}"
        )
    for name in dict.fromkeys(names):
        try:
            check_agent_name(name)
        except ValueError as error:
            raise argparse.ArgumentTypeError(f"{text!r}: {error}") from None
    return names * counts[-1] if len(names) == 1 else names


def _learned(seed: int | None = None) -> AgentFn:
    return learned_agent(seed)


def _policy(seed: int | None, path: str) -> AgentFn:
    return policy_agent(POLICY_PREFIX + path, seed)


def _network_choices(agent: Any, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
    choices: np.ndarray = agent.act_batch(observations, mask)
    return choices


def _native(policy: str) -> str | None:
    return policy if policy in _batch.POLICIES else None


register("random", RandomAgent, native=_native("random"))
register("greedy", GreedyAgent, native=_native("greedy"))
register("lookahead", LookaheadAgent, native=_native("lookahead"), takes_game=True)
register(
    "mcts",
    MCTSAgent,
    native=_native("mcts"),
    budget={"simulations": _batch.DEFAULT_SIMULATIONS, "threads": 1, "milliseconds": None},
    batch_budget=("simulations",),
    takes_game=True,
)
register(LEARNED_NAME, _learned, batched=_network_choices)
register(POLICY_NAME, _policy, batched=_network_choices, argument="PATH")
register(
    GUIDED_NAME,
    guided_agent,
    budget={
        "simulations": DEFAULT_GUIDED_SIMULATIONS,
        "threads": 1,
        "milliseconds": None,
        "evaluator_depth": None,
        "max_children": 0,
    },
    takes_game=True,
    batched=_network_choices,
    argument="PATH",
    teacher=guided_teacher,
)
