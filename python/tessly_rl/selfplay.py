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

from ._batch import GameBatch
from ._batch_outputs import CurrentOutputs, Outputs, batch_states, check_actions, teacher_actions
from ._options import check_choice, check_int, default_illegal_reward
from .facts import NUM_AGENTS, POLICIES

OBSERVATION_FORMS = ("full", "compact")


@dataclass
class SelfPlayState:
    """What a `SelfPlayBatch` call returns, one row per game.

    ``observation`` and ``legal_action_mask`` are those of ``current_player``, the seat to
    move, in its own frame: (N, 20, 20, 100) uint8 planes (or the compact dict of
    ``board``, ``pieces`` and ``done``) and (N, 36400) bool. ``rewards`` (N, 4) float32, in
    seat order, is zero except on the call that ended a game: every seat's final value, or
    the penalty for the seat that made an illegal move. ``terminated`` marks those games;
    their ``scores`` are the ended game's (N, 4 int16) and their observation already
    belongs to the next game. ``truncated`` is always false: every match ends.
    """

    current_player: np.ndarray
    observation: np.ndarray | dict[str, np.ndarray]
    legal_action_mask: np.ndarray
    rewards: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    illegal_action: np.ndarray
    scores: np.ndarray


class SelfPlayBatch:
    """`num_games` games stepped in one native call with the GIL released, on `threads`
    threads; the caller plays every seat except those pinned to a native opponent.

    ``opponents`` maps seats to native policies (`POLICIES`: "random", "greedy",
    "lookahead", "mcts", the last with ``opponent_simulations`` per move), frozen
    opponents; the other seats are the caller's, and a call needs one action for each
    game's ``current_player``. An illegal action ends that game (the mover gets
    ``illegal_reward``, by default one below the worst final value of ``reward_mode``) and
    it starts again; the other games step normally. Game i draws from stream i of the seed
    given to `reset`, so trajectories are the same whatever the number of threads.
    With ``copy=True`` an array once returned is never written again while the caller
    holds it (or a view or tensor of it): a call writes into arrays every holder has
    dropped, else into new ones. ``copy=False`` writes the same arrays at every call. A
    call that raises leaves every output as it was.
    """

    def __init__(
        self,
        num_games: int,
        *,
        opponents: Mapping[int, str] | None = None,
        reward_mode: str = "rank",
        illegal_reward: float | None = None,
        observation: str = "full",
        threads: int = 1,
        copy: bool = True,
        opponent_simulations: int | None = None,
    ) -> None:
        self.num_games = check_int("num_games", num_games, minimum=1)
        check_choice("observation form", observation, OBSERVATION_FORMS)
        controllers = ["caller"] * NUM_AGENTS
        for seat, name in (opponents or {}).items():
            controllers[check_int("opponent seat", seat, minimum=0, maximum=NUM_AGENTS - 1)] = name
            check_choice("opponent", name, POLICIES)
        if "caller" not in controllers:
            raise ValueError("opponents must leave at least one seat to the caller")
        self.reward_mode = reward_mode
        self.illegal_reward = default_illegal_reward(reward_mode) if illegal_reward is None else float(illegal_reward)
        self.copy = bool(copy)
        self._compact = observation == "compact"
        self._batch = GameBatch(
            self.num_games,
            controllers=controllers,
            anchor_seat=0,
            reward_mode=reward_mode,
            illegal_reward=self.illegal_reward,
            autoreset=False,
            compact=self._compact,
            threads=check_int("threads", threads, minimum=1),
            simulations=opponent_simulations,
        )
        self._outputs = CurrentOutputs(self._new_outputs, self.copy)
        self._started = False

    def _new_outputs(self) -> Outputs:
        return Outputs.observations(self.num_games, self._compact).with_status(self.num_games)

    @property
    def _out(self) -> Outputs:
        """The outputs of the latest call that succeeded."""
        return self._outputs.current

    def reset(self, seed: int | None = None) -> SelfPlayState:
        """New games everywhere; a seed makes the native opponents' choices reproducible."""
        if seed is not None:
            seed = check_int("seed", seed, minimum=0)
        out = self._outputs.next()
        out.rewards[...] = 0
        out.terminated[...] = False
        out.illegal[...] = False
        self._batch.reset(out, seed=seed)
        self._outputs.commit(out)
        self._started = True
        return self._state(out, out.scores.copy())

    def step(self, actions: Any) -> SelfPlayState:
        """One action index per game, for its current player in that player's frame."""
        if not self._started:
            raise RuntimeError("Call reset() before step()")
        array = check_actions(actions, self.num_games)
        out = self._outputs.next()
        self._batch.step(array, out)  # refuses bad actions before it writes anything
        self._outputs.commit(out)
        scores = out.scores.copy()
        if out.terminated.any():
            self._batch.reset(out.observation_only(), which=out.terminated)
        return self._state(out, scores)

    def _state(self, out: Outputs, scores: np.ndarray) -> SelfPlayState:
        observation = {"board": out.planes, "pieces": out.pieces, "done": out.done} if self._compact else out.planes
        return SelfPlayState(
            current_player=out.observer,
            observation=observation,
            legal_action_mask=out.action_mask,
            rewards=out.rewards,
            terminated=out.terminated,
            truncated=np.zeros(self.num_games, np.bool_),
            illegal_action=out.illegal,
            scores=scores,
        )

    def states(self) -> list[bytes]:
        """Every game's state as `PyTessly.to_bytes` writes it."""
        return batch_states(self._batch)

    def teacher_actions(self, name: str, *, seed: int | None = None, **budget: Any) -> np.ndarray:
        """What the native policy `name` would play for each game's ``current_player`` now:
        (num_games,) int64 action indices in that player's frame (-1 where none). The
        choices run on the batch's threads and draw from generators of their own (seeded
        by `seed`, or from a stream that `reset(seed=...)` restarts), so calling it changes
        no trajectory. ``budget`` is passed to the search policies."""
        if not self._started:
            raise RuntimeError("Call reset() before teacher_actions()")
        return teacher_actions(self._batch, name, seed, budget)
