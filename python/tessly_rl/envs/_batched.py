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

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .._batch import GameBatch
from .._tessly import PyTessly
from ..facts import STATE_BYTES
from ._batch_outputs import CurrentOutputs, Outputs, batch_states, check_actions, teacher_actions
from ._opponents import Opponents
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
    _opponents: Opponents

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

    def _teacher_actions(
        self, name: str, seed: int | None, budget: dict[str, Any], which: np.ndarray | None = None
    ) -> np.ndarray:
        self._require_started("teacher_actions")
        return teacher_actions(self._batch, name, seed, budget, which)

    def states(self) -> list[bytes]:
        """Every game's state as `PyTessly.to_bytes` writes it."""
        return batch_states(self._batch)

    def _restore_into(self, states: Any, which: Any, anchors: Any) -> Outputs:
        """Saved games in place of every game, or of those where which is true (see
        `GameBatch.restore`), their observations, masks and seats written into the next
        outputs (the other games keep theirs), not yet committed. Everything is checked
        before any game changes."""
        self._require_started("restore")
        n = self._batch.num_games
        mask = None if which is None else np.asarray(which)
        if mask is not None and (mask.shape != (n,) or mask.dtype != np.bool_):
            raise ValueError(f"which must be a bool array of shape ({n},)")
        data = joined_states(states)
        if anchors is not None:
            seats = np.asarray(anchors)
            if seats.ndim != 1 or seats.dtype.kind not in "iu":
                raise ValueError(f"the seats must be a 1-d integer array, got {seats.dtype} of shape {seats.shape}")
            anchors = seats.astype(np.int64)
        current = self._out
        # The batch checks every state (and anchor) before it changes a game; only then are
        # outputs written, so a refused call leaves them as they were.
        self._batch.restore(data, which=mask, anchors=anchors)
        out = self._next_outputs()
        if out is not current:
            for name in KEPT_BY_RESET:
                source = getattr(current, name)
                if source is not None:
                    getattr(out, name)[...] = source
        out.rewards[...] = 0
        out.terminated[...] = False
        out.illegal[...] = False
        out.started[...] = False
        self._batch.observe(out)
        rows = np.arange(n) if mask is None else np.flatnonzero(mask)
        if anchors is not None:
            out.anchor[rows] = np.asarray(anchors)
        games = batch_states(self._batch)
        for row in rows:
            game = PyTessly.from_bytes(games[row])
            out.observer[row] = out.anchor[row] if game.is_over else game.agent_selection
            out.scores[row] = game.scores
        return out

    def _step_with_opponents(self, actions: Any, play: Callable[[Outputs], None]) -> Outputs:
        """`_step_into`, then play(out) moving the Python opponents; when play raises (an
        opponent that failed or chose an illegal action), the games are put back as they
        were before the step (each keeps its generator as it has advanced), so the outputs
        shown before stay those of the games."""
        saved = (self._batch.states(), self._out.anchor.copy()) if self._opponents.python and self._started else None
        out = self._step_into(actions)
        try:
            play(out)
        except BaseException:
            if saved is not None:
                self._batch.restore(saved[0], anchors=saved[1])
                self._generation = self._batch.generation
                self._writing = None
            raise
        return out


def joined_states(states: Any) -> bytes:
    """Saved games as `GameBatch.restore` takes them: bytes (concatenated, as
    `GameBatch.states` writes them) as they are, or a sequence of one game's bytes each
    (`PyTessly.to_bytes`, `states()`), joined; TypeError or ValueError otherwise."""
    if isinstance(states, bytes | bytearray | memoryview):
        return bytes(states)
    if not isinstance(states, Sequence) or isinstance(states, str):
        raise TypeError(f"states must be bytes or a sequence of saved games (bytes), not {type(states).__name__}")
    for k, state in enumerate(states):
        if not isinstance(state, bytes | bytearray) or len(state) != STATE_BYTES:
            raise ValueError(f"states[{k}] must be one saved game: {STATE_BYTES} bytes, as PyTessly.to_bytes writes")
    return b"".join(bytes(state) for state in states)
