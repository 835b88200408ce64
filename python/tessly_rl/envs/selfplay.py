"""Many games in which the caller chooses for every seat: the batched form that
AlphaZero-style search and self-play PPO loops want.

Each call returns the seat to move in every game with its observation and mask, and the
rewards of all four seats; a game that ends starts again in the same call.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._options import check_int, default_illegal_reward
from ..facts import NUM_ACTIONS, NUM_AGENTS
from ._batch_outputs import Outputs, legal_forms
from ._batched import BatchedGames
from ._opponents import Opponents
from .forms import OBSERVATION_FORMS as OBSERVATION_FORMS
from .forms import observation_form


@dataclass
class SelfPlayState:
    """What a `SelfPlayBatch` call returns, one row per game.

    ``observation`` and the legal actions are those of ``current_player``, the seat to
    move, in its own frame: (N, 20, 20, 100) uint8 planes (or the compact dict of
    ``board``, ``pieces`` and ``done``), and in the forms the batch writes (None for the
    others) ``legal_action_mask`` (N, 36400) bool, ``legal_actions`` (N, capacity) int32
    ascending indices (row i's are ``[i, :legal_counts[i]]``, then a -1 where there is
    room and unspecified entries) with ``legal_counts`` (N,) int32, and
    ``packed_mask`` (N, 4550) uint8, the mask as bits (entry g at bit g % 8 of byte
    g // 8). ``rewards`` (N, 4) float32, in seat order, is zero except on the call that
    ended a game: every seat's final value, or the penalty for the seat that made an
    illegal move. ``terminated`` marks those games;
    their ``scores`` are the ended game's (N, 4 int16) and their observation already
    belongs to the next game. ``truncated`` is always false: every match ends.
    """

    current_player: np.ndarray
    observation: np.ndarray | dict[str, np.ndarray]
    legal_action_mask: np.ndarray | None
    rewards: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    illegal_action: np.ndarray
    scores: np.ndarray
    legal_actions: np.ndarray | None = None
    legal_counts: np.ndarray | None = None
    packed_mask: np.ndarray | None = None


class SelfPlayBatch(BatchedGames):
    """`num_games` games stepped in one native call with the GIL released, on `threads`
    threads; the caller plays every seat except those pinned to a native opponent.

    ``opponents`` maps seats to agent names (`tessly_rl.agents.registered`), frozen
    opponents: native policies ("random", "greedy", "lookahead", "mcts" with
    ``opponent_simulations`` per move unless its name gives them, "mcts:200") play inside
    the native call, the others (trained networks, agents added with `register`) from
    Python between native calls, as do agent objects (see `VectorEnv`; a network's seats
    in one forward pass over the games, on ``opponent_threads`` threads, by default
    `threads`); the other seats
    are the caller's, and a call needs one action for each game's ``current_player``. An
    illegal action of the caller's ends that game (the mover gets
    ``illegal_reward``, by default one below the worst final value of ``reward_mode``) and
    it starts again; the other games step normally. Game i draws from stream i of the seed
    given to `reset`, so trajectories are the same whatever the number of threads.
    With ``copy=True`` an array once returned is never written again while the caller
    holds it (or a view or tensor of it): a call writes into arrays every holder has
    dropped, else into new ones. ``copy=False`` writes the same arrays at every call. A
    call that raises leaves every output as it was.

    ``legal_actions`` names the forms the legal actions are written in: "mask" (the
    default), "list" or "packed", or several (`VectorEnv` describes them); a list is a few
    hundred bytes a game against the mask's 36,400, the faster choice for samplers that
    take indices (`tessly_rl.torch.LegalCategorical` does). Opponents that move from Python
    read the dense mask, which is then written too. ``legal_capacity`` bounds a list.
    """

    def __init__(
        self,
        num_games: int,
        *,
        opponents: Mapping[int, Any] | None = None,
        reward_mode: str = "rank",
        illegal_reward: float | None = None,
        observation: str = "full",
        threads: int = 1,
        copy: bool = True,
        opponent_simulations: int | None = None,
        opponent_threads: int | None = None,
        legal_actions: str | tuple[str, ...] = "mask",
        legal_capacity: int = 4096,
    ) -> None:
        self.num_games = check_int("num_games", num_games, minimum=1)
        form = observation_form(observation)
        seats = {
            check_int("opponent seat", seat, minimum=0, maximum=NUM_AGENTS - 1): name
            for seat, name in (opponents or {}).items()
        }
        if len(seats) == NUM_AGENTS:
            raise ValueError("opponents must leave at least one seat to the caller")
        # The anchor seat is 0, so a seat is its position; opponents the native batch cannot
        # play move from Python between native calls, until a seat of the caller is to move.
        threads = check_int("threads", threads, minimum=1)
        self.opponent_threads = (
            threads
            if opponent_threads is None
            else check_int("opponent_threads", opponent_threads, minimum=1, maximum=256)
        )
        self._opponents = Opponents(seats, opponent_simulations, where="seat", threads=self.opponent_threads)
        controllers = [self._opponents.controller(seat) for seat in range(NUM_AGENTS)]
        self.reward_mode = reward_mode
        self.illegal_reward = default_illegal_reward(reward_mode) if illegal_reward is None else float(illegal_reward)
        self.copy = bool(copy)
        self.legal_forms = legal_forms(legal_actions)
        written = self.legal_forms if not self._opponents.python else legal_forms(("mask", *self.legal_forms))
        # An ended game starts again inside the call that ended it; the call reports the
        # ended game's rewards, flags and scores beside the next game's first observation.
        self._setup_batch(
            self.num_games,
            form=form,
            copy=self.copy,
            finals=False,
            legal=written,
            legal_capacity=check_int("legal_capacity", legal_capacity, minimum=1, maximum=NUM_ACTIONS),
            controllers=controllers,
            anchor_seat=0,
            reward_mode=reward_mode,
            illegal_reward=self.illegal_reward,
            autoreset="same_step",
            threads=threads,
            simulations=self._opponents.simulations,
        )
        self._substep_status = Outputs().with_status(self._batch)

    def reset(self, seed: int | None = None) -> SelfPlayState:
        """New games everywhere; a seed makes the native opponents' choices reproducible."""
        if seed is not None:
            seed = check_int("seed", seed, minimum=0)
        out = self._reset_into(seed, None)
        if seed is not None:
            self._opponents.reseed(seed)
        self._play_opponents(out)
        self._commit(out)
        return self._state(out)

    def step(self, actions: Any) -> SelfPlayState:
        """One action index per game, for its current player in that player's frame."""
        out = self._step_with_opponents(actions, self._play_opponents)
        self._commit(out)
        return self._state(out)

    def restore(self, states: Any, *, which: Any = None) -> SelfPlayState:
        """Puts saved games in place of every game, or of the games where the (num_games,)
        bool array `which` is true, and returns every game's state as `reset` does: for
        branching many games from the positions of others (a search's roots, say).
        ``states`` holds one saved game per restored game, in order: the bytes of
        `states()` (of this or another batch) or `PyTessly.to_bytes`, as a sequence or
        concatenated; in each the seat to move must be the caller's and the match not over.
        Python opponents then move where they are to. Each game keeps its generator. Every
        state is checked before any game changes: a refused call leaves games and outputs
        as they were."""
        out = self._restore_into(states, which, None)
        live = np.ones(self.num_games, np.bool_) if which is None else np.asarray(which).copy()
        self._opponents.play(self._batch, out, self._substep_status, live, self._form)
        self._commit(out)
        return self._state(out)

    def _play_opponents(self, out: Outputs) -> None:
        self._opponents.play(self._batch, out, self._substep_status, np.ones(self.num_games, np.bool_), self._form)

    def _state(self, out: Outputs) -> SelfPlayState:
        return SelfPlayState(
            current_player=out.observer,
            observation=self._observation(out),
            legal_action_mask=out.action_mask if "mask" in self.legal_forms else None,
            rewards=out.rewards,
            terminated=out.terminated,
            truncated=np.zeros(self.num_games, np.bool_),
            illegal_action=out.illegal,
            scores=out.scores.copy(),
            legal_actions=out.legal_actions,
            legal_counts=out.legal_counts,
            packed_mask=out.packed_mask,
        )

    def teacher_actions(
        self, name: str, *, seed: int | None = None, which: np.ndarray | None = None, **budget: Any
    ) -> np.ndarray:
        """What the native policy `name` would play for each game's ``current_player`` now:
        (num_games,) int64 action indices in that player's frame (-1 where none). The
        choices run on the batch's threads and draw from generators of their own (seeded
        by `seed`, or from a stream that `reset(seed=...)` restarts), so calling it changes
        no trajectory. ``budget`` is passed to the search policies. With `which`, a
        (num_games,) bool array, a native policy chooses only in the games where it is true
        (-1 in the others), each game as it would without it: for games whose seats several
        policies play."""
        return self._teacher_actions(name, seed, budget, which)
