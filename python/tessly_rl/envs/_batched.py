"""What `VectorEnv` and `SelfPlayBatch` share: the native batch, the outputs its calls
write (current and next), and the reset, step, states and teacher plumbing around them.

Every call that changes the games is one native call into the next outputs; the caller
makes them current with `_commit` once everything it adds has succeeded, so a call that
raises leaves the outputs it returned before as they were.

A native call is all or nothing: one that raises (a KeyboardInterrupt among others) has
changed no game. But a signal may also raise right after a native call returned, before
the caller committed what it wrote: the games then moved while the current outputs still
describe the positions before. The batch counts the calls that changed its games
(`GameBatch.generation`); where that count is ahead of the one the current outputs were
committed at, the outputs being written (`_writing`) are the ones that describe the
games, and `_settle` commits them before anything reads or writes outputs again.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .._batch import GameBatch
from ._batch_outputs import CurrentOutputs, Outputs, batch_states, check_actions, teacher_actions
from .forms import ObservationForm

# The outputs a masked reset copies into fresh arrays for the games it does not reset.
KEPT_BY_RESET = (
    "planes",
    "pieces",
    "done",
    "action_mask",
    "packed_mask",
    "legal_actions",
    "legal_counts",
    "anchor",
    "observer",
)


class BatchedGames:
    """A `GameBatch` of ``num_games`` games and the outputs of its latest call."""

    _batch: GameBatch
    _outputs: CurrentOutputs
    _form: ObservationForm
    _started: bool
    _generation: int  # the batch's generation when the current outputs were committed
    _writing: Outputs | None  # the outputs native calls write into until the next commit

    def _setup_batch(
        self,
        num_games: int,
        *,
        form: ObservationForm,
        copy: bool,
        finals: bool,
        legal: tuple[str, ...] = ("mask",),
        **config: Any,
    ) -> None:
        """The native batch of observations in `form` (``config`` goes to `GameBatch`) and
        its outputs: observations, legal actions in the forms of `legal`, status, and with
        ``finals`` the final observations of games that restart."""
        self._form = form
        batch = self._batch = form.batch(num_games, **config)
        self._outputs = CurrentOutputs(lambda: form.outputs(batch, finals, legal), copy)
        self._started = False
        self._generation = batch.generation
        self._writing = None

    @property
    def _out(self) -> Outputs:
        """The outputs of the latest call that succeeded."""
        self._settle()
        return self._outputs.current

    def _settle(self) -> None:
        """Commits the outputs being written when native calls changed the games since the
        last commit but a signal came before the caller's own commit."""
        if self._batch.generation != self._generation and self._writing is not None:
            self._commit(self._writing)

    def _next_outputs(self) -> Outputs:
        """Where the next native call writes, remembered until the next commit."""
        self._settle()
        out = self._writing = self._outputs.next()
        return out

    def _require_started(self, call: str) -> None:
        if not self._started:
            raise RuntimeError(f"Call reset() before {call}()")

    def _reset_into(self, seed: int | None, which: np.ndarray | None) -> Outputs:
        """New episodes in every game, or in those where which is true (the others keep
        their observations), written into the next outputs, not yet committed."""
        out = self._next_outputs()
        if which is not None and out is not self._out:
            for name in KEPT_BY_RESET:
                source = getattr(self._out, name)
                if source is not None:
                    getattr(out, name)[...] = source
        out.rewards[...] = 0
        out.terminated[...] = False
        out.illegal[...] = False
        self._batch.reset(out, seed=seed, which=which)
        return out

    def _step_into(self, actions: Any) -> Outputs:
        """One action per game, checked whole before any game moves, stepped into the next
        outputs, not yet committed."""
        self._require_started("step")
        array = check_actions(actions, self._batch.num_games)
        out = self._next_outputs()
        self._batch.step(array, out)  # refuses bad actions before it writes anything
        return out

    def _commit(self, out: Outputs) -> None:
        self._outputs.commit(out)
        self._started = True
        # The generation before the reference goes: a signal between the two finds the
        # outputs current already, and committing them again changes nothing.
        self._generation = self._batch.generation
        self._writing = None

    def _observation(self, out: Outputs) -> np.ndarray | dict[str, np.ndarray]:
        """The batched observation held by out: the planes, or the compact form's dict."""
        observation: np.ndarray | dict[str, np.ndarray] = self._form.observation(out)
        return observation

    def _teacher_actions(self, name: str, seed: int | None, budget: dict[str, Any]) -> np.ndarray:
        self._require_started("teacher_actions")
        return teacher_actions(self._batch, name, seed, budget)

    def states(self) -> list[bytes]:
        """Every game's state as `PyTessly.to_bytes` writes it."""
        return batch_states(self._batch)
