"""Opponents of the batched environments by agent name: the ones the native batch plays
itself (native policies, fast, with the GIL released) and the ones that move from Python
(trained networks and any agent added with `register`).

A Python opponent's seats are the caller's in the native batch; after every native call
they are moved, batched over the games (through the agent's batched chooser, or one call
per game), until a seat of the real caller is to move, and what those moves did is merged
into the call's outputs.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from .._batch import GameBatch
from .._tessly import PyTessly
from ..agents.budget import check_budget
from ..agents.registry import AgentSpec, parse_agent
from ..facts import NUM_AGENTS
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
    the same agent. ``simulations`` is the budget of native seats that name none."""

    def __init__(self, names: Mapping[int, Any], simulations: int | None, where: str = "opponent") -> None:
        default = check_budget({"simulations": simulations}).get("simulations")
        specs = {position: parse_agent(name, f" for {where} {position}") for position, name in names.items()}
        self.names = {position: spec.text for position, spec in specs.items()}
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
        self.python = {position: spec.make() for position, spec in python.items()}
        self.batched = {position: spec.entry.batched for position, spec in python.items()}

    def controller(self, position: int) -> str:
        return self.controllers.get(position, "caller")

    def reseed(self, seed: int) -> None:
        """Reseeds the Python opponents that draw random numbers, each from its position."""
        for position, agent in self.python.items():
            reset = getattr(agent, "reset", None)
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
            for where, agent in self.python.items():
                rows = np.flatnonzero(pending & (position == where))
                if not rows.size:
                    continue
                chooser = self.batched[where]
                if chooser is not None:
                    actions[rows] = chooser(agent, form.compact_rows(out, rows), out.action_mask[rows])
                    continue
                states = batch_states(batch) if states is None else states
                for row in rows:
                    game = PyTessly.from_bytes(states[row])
                    action = agent_action(agent, game, game.agent_selection)
                    if action is None:
                        raise ValueError(f"{self.names[where]!r} chose no action for a seat that can move")
                    actions[row] = action
            batch.step(actions, substep, which=pending)
            out.merge_substep(status, pending)
