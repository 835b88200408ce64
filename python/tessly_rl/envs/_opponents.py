"""Opponents of the batched environments: by agent name, the ones the native batch plays
itself (native policies, fast, with the GIL released) and the ones that move from Python
(trained networks and any agent added with `register`); or given as objects, which always
move from Python: an object with ``act_batch(observations, mask)`` (a batched chooser, as
`tessly_rl.sb3.model_opponent` makes of a Stable-Baselines3 model), or any agent callable
(an `Observation` in, an action index out; the game in when it declares ``takes_game``).

A Python opponent's seats are the caller's in the native batch; after every native call
they are moved, batched over the games (through the agent's batched chooser, or one call
per game), until a seat of the real caller is to move, and what those moves did is merged
into the call's outputs. Network agents (`PolicyAgent`) of one network share a forward
pass: every game where any of them is to move goes through the network at once, on the
opponents' threads.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from .._batch import GameBatch
from .._tessly import PyTessly
from ..agents.budget import check_budget
from ..agents.learned import PolicyAgent
from ..agents.registry import AgentSpec, BatchChooser, parse_agent
from ..facts import NUM_ACTIONS, NUM_AGENTS
from ..observation import network_inputs
from ..turns import agent_action
from ._batch_outputs import Outputs, batch_states
from .forms import ObservationForm


class Opponents:
    """The opponents of a batch, by position from its anchor seat: `controllers` and
    `simulations` configure the native batch (``"caller"`` for the positions it leaves to
    Python), `python` holds the agents that move from Python.

    A native policy plays natively unless its name asks for a budget the batch cannot give
    (only the simulations of "mcts", one number for the whole batch): then, or when two
    native seats ask for different simulations, the later seats move from Python through
    the same agent. ``simulations`` is the budget of native seats that name none.
    ``threads`` is the thread count of the network opponents' forward passes."""

    def __init__(
        self, names: Mapping[int, Any], simulations: int | None, where: str = "opponent", threads: int = 1
    ) -> None:
        self.threads = threads
        default = check_budget({"simulations": simulations}).get("simulations")
        objects = {position: agent for position, agent in names.items() if is_agent_object(agent)}
        specs = {
            position: parse_agent(name, f" for {where} {position}")
            for position, name in names.items()
            if position not in objects
        }
        self.names = {position: spec.text for position, spec in specs.items()}
        self.names.update({position: agent_label(agent) for position, agent in objects.items()})
        self.controllers: dict[int, str] = {}
        self.simulations = default
        python: dict[int, AgentSpec] = {}
        chosen: int | None = None  # the simulations the batch gives, once a native seat fixes them
        for position, spec in specs.items():
            native = spec.entry.native
            if native is None or not spec.plays_natively():
                python[position] = spec
                continue
            if "simulations" in spec.entry.batch_budget:
                wanted = spec.budget.get("simulations", default)
                if chosen is not None and wanted != chosen:
                    python[position] = spec
                    continue
                chosen = wanted
            self.controllers[position] = native
        if chosen is not None:
            self.simulations = chosen
        self.python: dict[int, Any] = {position: spec.make() for position, spec in python.items()}
        self.batched: dict[int, BatchChooser | None] = {
            position: spec.entry.batched for position, spec in python.items()
        }
        # Agents made here from names draw from generators that `reseed` restarts; objects
        # given are the caller's, left as they are.
        self._made = frozenset(python)
        for position, agent in objects.items():
            self.python[position] = agent
            self.batched[position] = _act_batch if callable(getattr(agent, "act_batch", None)) else None
        self.python = dict(sorted(self.python.items()))
        # The network agents, by network: one forward pass serves all the positions of one.
        # A subclass may choose otherwise, so it keeps its own batched chooser.
        self.networks: dict[int, list[int]] = {}
        for position, agent in self.python.items():
            if type(agent) is PolicyAgent:
                self.networks.setdefault(id(agent.net), []).append(position)

    def controller(self, position: int) -> str:
        return self.controllers.get(position, "caller")

    def reseed(self, seed: int) -> None:
        """Reseeds the Python opponents that draw random numbers, each from its position."""
        for position, agent in self.python.items():
            reset = getattr(agent, "reset", None) if position in self._made else None
            if reset is not None:
                reset(int(np.random.SeedSequence([seed, position]).generate_state(1, np.uint64)[0] >> 1))

    def play(self, batch: GameBatch, out: Outputs, status: Outputs, live: np.ndarray, form: ObservationForm) -> None:
        """Moves the Python opponents in every `live` game where one of them is to move,
        until a seat of the caller is to move or the game has ended (a game that ends on
        their move may start its next episode in the same move, where they may move again).
        Each move is one native call into outputs that share out's observations and keep
        their own status (`status`), merged into out's after it."""
        if not self.python:
            return
        positions = np.array(sorted(self.python), np.intp)
        substep = out.substep(status)
        while True:
            position = (out.observer.astype(np.intp) - out.anchor.astype(np.intp)) % NUM_AGENTS
            finished = out.terminated & ~out.started
            pending = live & ~finished & np.isin(position, positions)
            if not pending.any():
                break
            actions = np.zeros(out.observer.shape[0], np.int64)
            states: list[bytes] | None = None
            for group in self.networks.values():
                self._play_network(group, out, form, pending & np.isin(position, group), position, actions)
            for where, agent in self.python.items():
                rows = np.flatnonzero(pending & (position == where))
                if not rows.size or type(agent) is PolicyAgent:
                    continue
                chooser = self.batched[where]
                if chooser is not None:
                    chosen = chooser(agent, form.compact_rows(out, rows), out.action_mask[rows])
                    actions[rows] = self._checked(where, chosen, rows, out.action_mask)
                    continue
                states = batch_states(batch) if states is None else states
                for row in rows:
                    game = PyTessly.from_bytes(states[row])
                    action = agent_action(agent, game, game.agent_selection)
                    if action is None:
                        raise ValueError(f"{self.names[where]!r} chose no action for a seat that can move")
                    actions[row] = self._checked(where, [action], np.array([row]), out.action_mask)[0]
            batch.step(actions, substep, which=pending)
            out.merge_substep(status, pending)

    def _play_network(
        self,
        group: list[int],
        out: Outputs,
        form: ObservationForm,
        moving: np.ndarray,
        position: np.ndarray,
        actions: np.ndarray,
    ) -> None:
        """Chooses the actions of the network agents at the positions of `group` (all of one
        network) in the `moving` games, from one forward pass over all of them."""
        rows = np.flatnonzero(moving)
        if not rows.size:
            return
        board, constants = network_inputs(form.compact_rows(out, rows))
        logits, _ = self.python[group[0]].net.forward(board, constants, threads=self.threads)
        for where in group:
            at = np.flatnonzero(position[rows] == where)
            if at.size:
                agent: PolicyAgent = self.python[where]
                # Views where the rows are one run: a mask or logits row is 36,400 entries.
                mask = _rows_of(out.action_mask, rows[at])
                chosen = agent.pick(_rows_of(logits, at), board[at], constants[at], mask)
                actions[rows[at]] = self._checked(where, chosen, rows[at], out.action_mask)

    def _checked(self, where: int, chosen: Any, rows: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """The actions an opponent chose for `rows`, refused with an error naming it (and
        leaving every game as it was) unless each is a legal action index there."""
        name = self.names[where]
        try:
            array = np.asarray(chosen)
        except (TypeError, ValueError):
            array = np.empty(0, np.int64)
        whole = array.dtype.kind in "iu" or (array.dtype.kind == "f" and bool(np.all(np.mod(array, 1) == 0)))
        if array.shape != rows.shape or not whole:
            raise ValueError(
                f"Opponent {name!r} (position {where}) must choose {rows.size} action indices, "
                f"got {type(chosen).__name__} of shape {getattr(array, 'shape', '?')}"
            )
        actions = array.astype(np.int64)
        inside = (actions >= 0) & (actions < NUM_ACTIONS)
        legal = inside.copy()
        legal[inside] = mask[rows[inside], actions[inside]]
        if not legal.all():
            bad = int(np.flatnonzero(~legal)[0])
            raise ValueError(
                f"Opponent {name!r} (position {where}) chose action {int(actions[bad])} in game {int(rows[bad])}, "
                "which is not legal there; an opponent must choose one of its seat's legal actions"
            )
        return actions


def _rows_of(array: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """The rows of `array` at the ascending indices `rows`: a view when they are one run (a
    mask or logits row is some 36,400 entries, not copied then), else a copy."""
    if rows.size and int(rows[-1]) - int(rows[0]) == rows.size - 1:
        return array[int(rows[0]) : int(rows[-1]) + 1]
    picked: np.ndarray = array[rows]
    return picked


def is_agent_object(agent: Any) -> bool:
    """Whether an opponent is given as an object (a batched chooser or an agent callable)
    rather than as an agent name."""
    return not isinstance(agent, str | AgentSpec) and (callable(agent) or callable(getattr(agent, "act_batch", None)))


def agent_label(agent: Any) -> str:
    """How messages name an opponent given as an object: its ``name``, or its function's or
    class's name."""
    label = getattr(agent, "name", None)
    if isinstance(label, str) and label:
        return label
    label = getattr(agent, "__qualname__", None) or type(agent).__qualname__
    return str(label)


def _act_batch(agent: Any, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
    choices: np.ndarray = agent.act_batch(observations, mask)
    return choices
