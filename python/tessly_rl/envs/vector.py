"""Many games stepped in one native call, as a Gymnasium vector environment.

Registered with Gymnasium so that ``gymnasium.make_vec("tessly_rl/Tessly-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` returns a `VectorEnv`.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

try:
    import gymnasium
    from gymnasium import spaces
    from gymnasium.vector import AutoresetMode
    from gymnasium.vector.utils import batch_space

    from ._spaces import BatchedBox as BatchedBox
    from ._spaces import batched_space as batched_space
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError("tessly_rl.VectorEnv needs Gymnasium 1.1 or newer: pip install 'tessly-rl[gymnasium]'") from error

from .._options import check_int, default_illegal_reward, register_gymnasium_env
from ..agents.registry import parse_agent
from ..facts import NUM_ACTIONS, NUM_AGENTS
from ._batch_outputs import LEGAL_FIELDS, Outputs, dense_mask, legal_forms, legal_output_names
from ._batched import BatchedGames
from ._opponents import Opponents, is_agent_object
from .forms import OBSERVATION_FORMS as OBSERVATION_FORMS
from .forms import observation_form

# The infos' keys of the legal actions: the next episode's, not the ended one's.
LEGAL_KEYS = frozenset(name for names in LEGAL_FIELDS.values() for name in names)

# The native batch's autoreset for each of Gymnasium's modes.
NATIVE_AUTORESET = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "off",
}


def observation_space(form: str) -> spaces.Space[Any]:
    """One game's observation space: the (20, 20, 100) planes, or in the compact form a dict
    of the 12 board planes, the pieces (4, 21) and the done flags (4,)."""
    space: spaces.Space[Any] = observation_form(form).single_space()
    return space


def opponent_names(opponents: Any) -> tuple[Any, Any, Any]:
    """Three opponents, each a name of the registry's (`tessly_rl.agents.registered`): a
    native policy, a trained network ("learned", "policy:PATH") or an agent added with
    `register`; or an agent object (one with ``act_batch(observations, mask)``, or an agent
    callable). One name or object stands for all three. ValueError naming the accepted
    ones otherwise."""
    single = isinstance(opponents, str) or is_agent_object(opponents)
    try:
        names = (opponents,) * (NUM_AGENTS - 1) if single else tuple(opponents)
    except TypeError:
        names = ()
        raise ValueError(
            f"opponents must be an agent name, an agent object or {NUM_AGENTS - 1} of them, not {opponents!r}"
        ) from None
    if len(names) != NUM_AGENTS - 1:
        raise ValueError(f"opponents must be one name or {NUM_AGENTS - 1} names, got {len(names)}")
    for position, name in enumerate(names, start=1):
        if not is_agent_object(name):
            parse_agent(name, f" for opponent {position}")
    return names[0], names[1], names[2]


class VectorEnv(gymnasium.vector.VectorEnv, BatchedGames):
    """`num_envs` games, each one learner against three native opponents, stepped in one
    native call with the GIL released, on `threads` threads.

    Like `SingleAgentEnv`, batched: observations are the learner's (20, 20, 100) uint8
    planes, so ``(num_envs, 20, 20, 100)``, or with ``observation="compact"`` a dict of
    ``board`` (num_envs, 20, 20, 12), ``pieces`` (num_envs, 4, 21) and ``done``
    (num_envs, 4): the same bytes without the 88 constant planes. Actions are one
    ``Discrete(36400)`` index per game in the learner's frame; `action_masks` gives the
    legal ones as a (num_envs, 36400) bool array.

    ``opponents`` names the agents of the seats after the learner's, in turn order: one name
    for all three or three names, each a registered agent name
    (`tessly_rl.agents.registered`). Native policies ("random", "greedy", "lookahead",
    "mcts", "mcts:200") play inside the native call; the others move from Python between
    native calls: a trained network ("learned", "policy:PATH") in one batched forward pass
    over every game where one of its seats is to move, on ``opponent_threads`` threads (by
    default the environment's `threads`; in torch where it is installed), an agent added
    with `register` through its batched chooser or one call per game. An opponent may also
    be an object: one with ``act_batch(observations, mask)`` (asked once per round, as
    `tessly_rl.sb3.model_opponent` makes of a trained model) or an agent callable (once per
    game); an illegal choice raises ValueError naming it and undoes the whole step.
    ``opponent_simulations`` is the budget of "mcts" opponents whose name gives none (by
    default the native default, about 70 ms a move). The learner's seat is drawn per episode
    from the game's own generator, or fixed with ``seat``. Game i draws from stream i of the
    seed given to `reset`, so a seed gives the same trajectories whatever the number of
    threads. The reward is 0 until the match ends, then the learner's final value in
    ``reward_mode``. An illegal action ends only that game's episode: ``terminated``, the
    reward ``illegal_reward`` (by default one below the worst final value of the mode) and
    ``info["illegal_action"]``. Episodes always end by termination, never truncation.

    Autoreset follows ``autoreset_mode`` (Gymnasium's `AutoresetMode`): NEXT_STEP (the
    default: the step after an episode's end starts the next one and ignores its action),
    SAME_STEP (the ending step already returns the next episode's first observation, the
    last one in ``info["final_obs"]``), or DISABLED (``reset(options={"reset_mask": m})``).
    With ``copy=True`` (the default) an array once returned is never written again while
    the caller holds it, or any view or tensor of it: a call writes into arrays that every
    holder has dropped (in a loop that keeps only the latest results, the same two sets in
    turn), else into new ones. With ``copy=False`` the same arrays are written again by the
    next call. A call that raises leaves every output as it was. Infos hold ``seat`` (the
    learner's seat), and at an episode's end ``scores`` (every seat's score) and
    ``illegal_action``.

    Gymnasium's vector wrappers (``RecordEpisodeStatistics`` and the others) do not pass
    `action_masks` on: reach it as ``env.unwrapped.action_masks()``, or construct with
    ``mask_in_info=True`` to have every `reset` and `step` put the same (num_envs, 36400)
    bool array in ``infos["action_mask"]`` (the mask of the observations returned with
    it, under the same copy rules as they), which every wrapper hands on.

    ``legal_actions`` says in which forms the learners' legal actions are written: "mask"
    (the dense (num_envs, 36400) mask, the default), "list" (each game's legal indices in
    its learner's frame, ascending, as rows of an int32 (num_envs, legal_capacity) block,
    each ended by a -1 where there is room and unspecified after it, with their number in
    an int32 (num_envs,) array: `legal_action_lists`), or "packed" (the mask as bits,
    (num_envs, 4550) uint8: `packed_masks`), or several of them. A list is a few hundred
    bytes a game where the mask is 36,400, so a loop that samples from lists steps much
    faster. A position with more than ``legal_capacity`` legal actions (the default 4096
    is about four times the most seen) is refused, the call leaving every output as it
    was (the entries after a list's -1 are never specified). With ``mask_in_info``, every
    form written goes into ``infos`` under its output's name ("action_mask",
    "legal_actions" and "legal_counts", "packed_mask"). Opponents that move from Python
    read the dense mask, so with them it is written whatever the forms; `action_masks`
    builds it from a list when it is not.
    """

    metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(
        self,
        num_envs: int = 1,
        *,
        opponents: str | Sequence[Any] | Any = "greedy",
        seat: int | None = None,
        reward_mode: str = "rank",
        illegal_reward: float | None = None,
        observation: str = "full",
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        threads: int = 1,
        copy: bool = True,
        opponent_simulations: int | None = None,
        opponent_threads: int | None = None,
        mask_in_info: bool = False,
        legal_actions: str | Sequence[str] = "mask",
        legal_capacity: int = 4096,
    ) -> None:
        self.num_envs = check_int("num_envs", num_envs, minimum=1)
        self.threads = check_int("threads", threads, minimum=1)
        if seat is not None:
            seat = check_int("seat", seat, minimum=0, maximum=NUM_AGENTS - 1)
        form = observation_form(observation)
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        self.metadata = {**type(self).metadata, "autoreset_mode": self.autoreset_mode}
        self.opponents = opponent_names(opponents)
        self.reward_mode = reward_mode
        self.illegal_reward = default_illegal_reward(reward_mode) if illegal_reward is None else float(illegal_reward)
        self.fixed_seat = seat
        self.observation_form = observation
        self.copy = bool(copy)
        self.mask_in_info = bool(mask_in_info)
        self.legal_forms = legal_forms(legal_actions)
        self.render_mode = None
        # Opponents the native batch cannot play move from Python: their seats are the
        # caller's, and every call moves them (batched over the games) until the learner is
        # to move.
        self.opponent_threads = (
            self.threads
            if opponent_threads is None
            else check_int("opponent_threads", opponent_threads, minimum=1, maximum=256)
        )
        self._opponents = Opponents(
            dict(enumerate(self.opponents, start=1)), opponent_simulations, threads=self.opponent_threads
        )
        # Python opponents choose from the dense mask.
        written = self.legal_forms if not self._opponents.python else legal_forms(("mask", *self.legal_forms))
        self._setup_batch(
            self.num_envs,
            form=form,
            copy=self.copy,
            finals=self.autoreset_mode == AutoresetMode.SAME_STEP,
            legal=written,
            legal_capacity=check_int("legal_capacity", legal_capacity, minimum=1, maximum=NUM_ACTIONS),
            controllers=("caller", *(self._opponents.controller(p) for p in range(1, NUM_AGENTS))),
            anchor_seat=seat,
            reward_mode=reward_mode,
            illegal_reward=self.illegal_reward,
            autoreset=NATIVE_AUTORESET[self.autoreset_mode],
            threads=self.threads,
            simulations=self._opponents.simulations,
        )
        # Where the Python opponents' moves write what they did, to be merged into the
        # call's own rewards, flags and scores.
        self._substep_status = Outputs().with_status(self._batch)
        self.single_observation_space = form.single_space()
        self.single_action_space = spaces.Discrete(NUM_ACTIONS)
        self.observation_space = form.batched_space(self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
        """Starts new episodes in every game, or with ``options={"reset_mask": m}`` in the
        games where m is true (the others keep their last observation)."""
        if seed is not None:
            seed = check_int("seed", seed, minimum=0)
        mask = (options or {}).get("reset_mask")
        which = None
        if mask is not None:
            which = np.asarray(mask)
            if which.shape != (self.num_envs,) or which.dtype != np.bool_:
                raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},)")
        out = self._reset_into(seed, which)
        if seed is not None:
            self._opponents.reseed(seed)
        self._play_opponents(out, np.ones(self.num_envs, np.bool_) if which is None else which.copy())
        self._commit(out)
        return self._observation(out), self._infos(out)

    def step(self, actions: Any) -> tuple[Any, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        everywhere = np.ones(self.num_envs, np.bool_)
        out = self._step_with_opponents(actions, lambda out: self._play_opponents(out, everywhere))
        self._commit(out)
        same_step = self.autoreset_mode == AutoresetMode.SAME_STEP
        # The learner of each row's ended episode: in the same-step form a game that ended
        # already holds its next episode, whose seat may differ.
        restarted = out.terminated & out.started if same_step else np.zeros(self.num_envs, np.bool_)
        learners = np.where(restarted, out.final_anchor, out.anchor).astype(np.intp)
        rewards = out.rewards[np.arange(self.num_envs), learners]
        terminated = out.terminated.copy()
        truncated = np.zeros(self.num_envs, np.bool_)
        infos = self._infos(out)
        if same_step and terminated.any():
            infos = self._final_infos(out, terminated, infos)
        return self._observation(out), rewards, terminated, truncated, infos

    def restore(self, states: Any, *, which: Any = None, seats: Any = None) -> tuple[Any, dict[str, Any]]:
        """Puts saved games in place of every game, or of the games where the (num_envs,)
        bool array `which` is true, and returns the observations and infos of all games, as
        `reset` does: for branching many games from the positions of others. ``states``
        holds one saved game per restored game, in order: the bytes of `states()` (of this
        or another batch) or `PyTessly.to_bytes`, as a sequence or concatenated. ``seats``
        gives the learner's seat in each restored game (else each keeps its own; with a
        fixed ``seat``, only that one); the learner's seat must be to move, or the match
        over. Python opponents then move where they are to. Each game keeps its generator,
        so native opponents that draw at random draw on from it. Every state is checked
        before any game changes: a refused call leaves games and outputs as they were."""
        out = self._restore_into(states, which, seats)
        live = np.ones(self.num_envs, np.bool_) if which is None else np.asarray(which).copy()
        self._play_opponents(out, live)
        self._commit(out)
        return self._observation(out), self._infos(out)

    def _final_infos(self, out: Outputs, ended: np.ndarray, infos: dict[str, Any]) -> dict[str, Any]:
        """The infos plus the final observations and infos of the games that ended and
        started again in this call."""
        final_obs = np.empty(self.num_envs, dtype=object)
        final_info = np.empty(self.num_envs, dtype=object)
        rows = np.flatnonzero(ended)
        for i, observation in zip(rows, self._form.final_observations(out, rows), strict=True):
            final_obs[i] = observation
            # The mask is the next episode's: the ended one has no legal action left.
            final_info[i] = {
                key: value[i]
                for key, value in infos.items()
                if not key.startswith("_") and key not in LEGAL_KEYS and infos[f"_{key}"][i]
            }
            final_info[i]["seat"] = np.int64(out.final_anchor[i])
        infos["final_obs"], infos["_final_obs"] = final_obs, ended.copy()
        infos["final_info"], infos["_final_info"] = final_info, ended.copy()
        return infos

    def _play_opponents(self, out: Outputs, live: np.ndarray) -> None:
        """Moves the Python opponents in every `live` game where one of them is to move
        (`Opponents.play`), until the learner is to move or the game has ended."""
        self._opponents.play(self._batch, out, self._substep_status, live, self._form)

    def _infos(self, out: Outputs) -> dict[str, Any]:
        n = self.num_envs
        ended = out.terminated.copy()
        infos = {
            "seat": out.anchor.astype(np.int64),
            "_seat": np.ones(n, np.bool_),
            "scores": out.scores.copy(),
            "_scores": ended,
            "illegal_action": out.illegal.copy(),
            "_illegal_action": ended.copy(),
        }
        if self.mask_in_info:
            for name in legal_output_names(self.legal_forms):
                infos[name], infos[f"_{name}"] = getattr(out, name), np.ones(n, np.bool_)
        return infos

    def action_masks(self) -> np.ndarray:
        """The learners' legal actions now, as a (num_envs, 36400) bool array: the dense
        output, or built from the list or the packed mask when it is not written."""
        out = self._out
        if out.action_mask is not None:
            return out.action_mask
        if out.legal_actions is not None:
            return dense_mask(out.legal_actions, out.legal_counts, NUM_ACTIONS)
        return np.unpackbits(out.packed_mask, axis=1, bitorder="little").view(np.bool_)

    def legal_action_lists(self) -> tuple[np.ndarray, np.ndarray]:
        """The learners' legal actions now as lists: the (num_envs, legal_capacity) int32
        block of each game's ascending indices (row i's are ``[i, :counts[i]]``; a -1
        follows where there is room, the entries after it are unspecified), and the
        (num_envs,) int32 counts. Needs "list" among ``legal_actions``."""
        out = self._out
        if out.legal_actions is None:
            raise RuntimeError('legal_action_lists() needs legal_actions="list" (or a tuple with it)')
        return out.legal_actions, out.legal_counts

    def packed_masks(self) -> np.ndarray:
        """The learners' legal actions now as bits: (num_envs, 4550) uint8, entry g at bit
        g % 8 of byte g // 8. Needs "packed" among ``legal_actions``."""
        out = self._out
        if out.packed_mask is None:
            raise RuntimeError('packed_masks() needs legal_actions="packed" (or a tuple with it)')
        return out.packed_mask

    def teacher_actions(self, name: str, *, seed: int | None = None, **budget: Any) -> np.ndarray:
        """What the native policy `name` would play for each learner now: (num_envs,) int64
        action indices in the learner's frame, -1 where a game's episode has ended. The
        choices run on the environment's threads and draw from generators of their own
        (seeded by `seed`, or from a stream that `reset(seed=...)` restarts), so calling
        it changes no trajectory. ``budget`` is passed to the search policies."""
        return self._teacher_actions(name, seed, budget)

    def close_extras(self, **kwargs: Any) -> None:
        pass


register_gymnasium_env()
