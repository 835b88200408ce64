"""The batched guided search from Python: `GuidedSearch` runs one sparse tree per game for
many games at once, asking an evaluator to judge the leaves of all trees in one batch per
round, and returns a `SearchOutput` per call.

An evaluator is any callable taking a `LeafBatch` and returning ``(logits, values)``: a
logit for each of the batch's legal actions (float32 (N,), in the order of
``leaves.legal_actions``; -inf rules an action out) and every seat's value for each leaf
(float32 (B, 4), on the rank scale of 1 for first place down to 0 for last, in the
mover's frame: [0] is the mover, then the seats after it in turn order). numpy arrays,
torch tensors on the CPU and JAX arrays all convert. `RolloutEvaluator` stands for the
built-in judgement (lookahead priors and random playouts), computed in native threads.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from .._batch import GameBatch
from .._batch import GuidedSearch as NativeGuidedSearch
from ..facts import BOARD_PLANES, BOARD_SIZE, MAX_MILLISECONDS, MAX_SEARCH_THREADS, NUM_ACTIONS, NUM_AGENTS

ROOT_RULES = ("gumbel", "puct")


@dataclass(frozen=True)
class LeafBatch:
    """The positions one round hands the evaluator: ``observation`` in the compact form
    (``board`` (B, 20, 20, 12), ``pieces`` (B, 4, 21), ``done`` (B, 4), uint8, each leaf in
    its mover's frame) and the movers' legal actions, ``legal_actions`` (N,) int32
    ascending per leaf, leaf b's being entries ``legal_offsets[b]:legal_offsets[b + 1]``."""

    observation: Mapping[str, np.ndarray]
    legal_actions: np.ndarray
    legal_offsets: np.ndarray

    @property
    def size(self) -> int:
        """The number of leaves, B."""
        return int(self.legal_offsets.shape[0] - 1)

    def leaf_of_action(self) -> np.ndarray:
        """(N,) the leaf each legal action belongs to: with dense logits (B, 36400),
        ``dense[leaves.leaf_of_action(), leaves.legal_actions]`` are the ones to return."""
        counts = np.diff(self.legal_offsets)
        return np.repeat(np.arange(self.size), counts)


class Evaluator(Protocol):
    def __call__(self, leaves: LeafBatch) -> tuple[Any, Any]: ...


class RolloutEvaluator:
    """The built-in judgement: priors from a softmax of the one-ply lookahead's values and
    every seat's rank value from a random playout, computed natively on the search's
    threads (no Python per leaf)."""

    def __repr__(self) -> str:
        return "RolloutEvaluator()"


def complete_values(mover_value: Any) -> np.ndarray:
    """Four-seat values (B, 4) from a one-output value head's (B,) estimate of the mover's
    rank value: the rest of the match's total of 2 shared evenly by the other three."""
    v = np.clip(np.asarray(mover_value, np.float32).reshape(-1), 0.0, 1.0)
    others = (2.0 - v) / 3.0
    return np.stack([v, others, others, others], axis=1).astype(np.float32)


@dataclass(frozen=True)
class SearchOutput:
    """What a search gives per root, as mctx's policy output does.

    ``action`` (G,) the chosen action index in the mover's frame (-1 where the match is
    over); ``mover`` (G,) the root's seat to move once done seats have passed (-1 likewise);
    ``values`` (G, 4) the root's values after the search, in the mover's frame (NaN likewise);
    ``simulations`` (G,) run. Per root edge (every legal action of the root's mover, in
    ascending order; root g's are entries ``offsets[g]:offsets[g + 1]``): ``actions``,
    ``prior`` (the evaluator's softmax), ``policy`` (the improved policy: softmax of the
    logits plus the completed Q with Gumbel roots, the visit shares with PUCT; the training
    target) and ``visits``. ``round_sizes`` are the leaves each evaluator call saw;
    ``seconds`` the whole call's time and ``evaluator_seconds`` the evaluator's share;
    ``tree_bytes`` the trees' storage."""

    action: np.ndarray
    mover: np.ndarray
    values: np.ndarray
    simulations: np.ndarray
    offsets: np.ndarray
    actions: np.ndarray
    prior: np.ndarray
    policy: np.ndarray
    visits: np.ndarray
    round_sizes: np.ndarray
    seconds: float
    evaluator_seconds: float
    tree_bytes: int

    def __len__(self) -> int:
        return int(self.action.shape[0])

    def root(self, g: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Root g's legal actions, improved policy and visits."""
        span = slice(int(self.offsets[g]), int(self.offsets[g + 1]))
        return self.actions[span], self.policy[span], self.visits[span]

    def dense_policy(self) -> np.ndarray:
        """The improved policies as (G, 36400) float32, zero off the legal actions."""
        dense = np.zeros((len(self), NUM_ACTIONS), np.float32)
        dense[np.repeat(np.arange(len(self)), np.diff(self.offsets)), self.actions] = self.policy
        return dense


def _number(name: str, value: Any, low: float, high: float = float("inf")) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float | np.integer | np.floating):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not low <= float(value) <= high:
        raise ValueError(f"{name} must be in [{low:g}, {high:g}], got {value!r}")
    return float(value)


# The deepest evaluator_depth a search takes (a search of 2**20 simulations reaches no deeper).
MAX_EVALUATOR_DEPTH = 1 << 20


def _whole(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int | np.integer):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be in {low}..{high}, got {value!r}")
    return int(value)


def _as_float32(name: str, value: Any, shape: tuple[int, ...]) -> np.ndarray:
    detach = getattr(value, "detach", None)  # a torch tensor: off the graph, to the CPU
    if callable(detach):
        value = detach().cpu().numpy()
    array = np.ascontiguousarray(np.asarray(value, dtype=np.float32))
    if array.shape != shape:
        if array.size == int(np.prod(shape)) and array.ndim <= len(shape):
            return array.reshape(shape)
        raise ValueError(f"the evaluator's {name} must have shape {shape}, got {array.shape}")
    return array


def _adapter(evaluator: Callable[[LeafBatch], tuple[Any, Any]]) -> Callable[..., tuple[np.ndarray, np.ndarray]]:
    """The native search's callback: its bytearrays as a `LeafBatch`, the evaluator's answer
    as contiguous float32 arrays of the shapes the round needs."""

    def judge(
        board: bytearray, pieces: bytearray, done: bytearray, actions: bytearray, offsets: bytearray
    ) -> tuple[np.ndarray, np.ndarray]:
        legal_offsets = np.frombuffer(offsets, np.int64)
        rows = legal_offsets.shape[0] - 1
        leaves = LeafBatch(
            observation={
                "board": np.frombuffer(board, np.uint8).reshape(rows, BOARD_SIZE, BOARD_SIZE, BOARD_PLANES),
                "pieces": np.frombuffer(pieces, np.uint8).reshape(rows, NUM_AGENTS, -1),
                "done": np.frombuffer(done, np.uint8).reshape(rows, NUM_AGENTS),
            },
            legal_actions=np.frombuffer(actions, np.int32),
            legal_offsets=legal_offsets,
        )
        answer = evaluator(leaves)
        if not isinstance(answer, tuple | list) or len(answer) != 2:
            raise ValueError(f"the evaluator must return (logits, values), got {type(answer).__name__}")
        logits = _as_float32("logits", answer[0], (int(leaves.legal_actions.shape[0]),))
        values = _as_float32("values", answer[1], (rows, NUM_AGENTS))
        return logits, values

    return judge


def _roots(roots: Any) -> Any:
    """The roots as the native search takes them: a GameBatch as it is, a compact
    observation dict as its (board, pieces, done), games and saved states as bytes."""
    if isinstance(roots, GameBatch):
        return roots
    if isinstance(roots, Mapping):
        board = np.ascontiguousarray(roots["board"], np.uint8)
        pieces = np.ascontiguousarray(roots["pieces"], np.uint8)
        done = np.ascontiguousarray(roots["done"], np.uint8)
        return (board, pieces, done)
    if not isinstance(roots, Sequence):
        raise TypeError(
            "roots must be a GameBatch, a compact observation dict, or a sequence of games or saved states, "
            f"not {type(roots).__name__}"
        )
    return [root.to_bytes() if hasattr(root, "to_bytes") else root for root in roots]


class GuidedSearch:
    """A batched search, one sparse tree per root, judged by an evaluator in rounds.

    ``simulations`` per root; ``root`` "gumbel" (Gumbel-top-k over ``considered`` actions
    with sequential halving at the root, the completed-Q policy below; the noise scaled by
    ``gumbel_scale``, the completed Q's sigma by ``c_visit`` and ``c_scale``) or "puct"
    (``exploration`` is PUCT's c, the choice the most visited action); below the root a
    node keeps its best ``max_children`` actions by logit (0 keeps all); ``threads`` run the
    tree work; each tree stops growing at ``max_tree_bytes``. ``playout_mix`` is the share
    of each judged leaf's values taken from a random playout of it (native, on the search's
    threads) instead of the evaluator's: 0 trusts the evaluator, 1 the playouts alone, as
    a search with a weak value head may want. ``evaluator_depth`` hands only the leaves
    at most that many moves below the root to the evaluator and judges deeper ones by
    the built-in lookahead priors and playouts as the trees reach them (None: every
    leaf goes to the evaluator); with 0, a network judges the root alone and the search
    runs about as many simulations as the native MCTS in about its time. A search never changes the
    games it is given, and for a seed its results depend on the roots, the settings and
    the evaluator only, not on the threads."""

    def __init__(
        self,
        simulations: int = 64,
        *,
        root: str = "gumbel",
        considered: int = 16,
        gumbel_scale: float = 1.0,
        c_visit: float = 50.0,
        c_scale: float = 0.1,
        exploration: float = 1.25,
        max_children: int = 0,
        threads: int = 1,
        max_tree_bytes: int = 64 << 20,
        playout_mix: float = 0.0,
        evaluator_depth: int | None = None,
    ) -> None:
        if root not in ROOT_RULES:
            raise ValueError(f"root must be one of {', '.join(map(repr, ROOT_RULES))}, not {root!r}")
        self.settings: dict[str, Any] = {
            "simulations": _whole("simulations", simulations, 1, 1 << 20),
            "root": root,
            "considered": _whole("considered", considered, 1, 1 << 16),
            "gumbel_scale": _number("gumbel_scale", gumbel_scale, 0.0, 1e6),
            "c_visit": _number("c_visit", c_visit, 0.0, 1e9),
            "c_scale": _number("c_scale", c_scale, 0.0, 1e9),
            "exploration": _number("exploration", exploration, 0.0, 1e9),
            "max_children": _whole("max_children", max_children, 0, NUM_ACTIONS),
            "threads": _whole("threads", threads, 1, MAX_SEARCH_THREADS),
            "max_tree_bytes": _whole("max_tree_bytes", max_tree_bytes, 1 << 16, 1 << 50),
            "playout_mix": _number("playout_mix", playout_mix, 0.0, 1.0),
            "evaluator_depth": None
            if evaluator_depth is None
            else _whole("evaluator_depth", evaluator_depth, 0, MAX_EVALUATOR_DEPTH),
        }
        depth = self.settings["evaluator_depth"]
        self._native = NativeGuidedSearch(**dict(self.settings, evaluator_depth=-1 if depth is None else depth))

    def __repr__(self) -> str:
        items = ", ".join(f"{k}={v!r}" for k, v in self.settings.items())
        return f"GuidedSearch({items})"

    def run(
        self,
        roots: Any,
        evaluator: Callable[[LeafBatch], tuple[Any, Any]] | RolloutEvaluator,
        *,
        seed: int = 0,
        which: Any = None,
        milliseconds: float | None = None,
    ) -> SearchOutput:
        """Searches from every root: a `GameBatch` (its games at the indices `which`, or
        all), a compact observation dict (each root searched for its observer, action
        indices in that frame), or a sequence of `PyTessly` games or their saved states.
        `milliseconds` ends the search at the first round past it. Refusals (bad roots, an
        evaluator's answer of the wrong shape, NaN or +inf logits, values that are not
        finite, or its exception) raise without changing anything; Ctrl-C stops the search
        between rounds."""
        seed = _whole("seed", seed, 0, 2**64 - 1)
        if not isinstance(evaluator, RolloutEvaluator) and not callable(evaluator):
            raise TypeError(f"evaluator must be callable or a RolloutEvaluator, not {type(evaluator).__name__}")
        native_evaluator = None if isinstance(evaluator, RolloutEvaluator) else _adapter(evaluator)
        if which is not None:
            which = np.ascontiguousarray(np.asarray(which).reshape(-1), np.int64)
        ms = 0.0 if milliseconds is None else _number("milliseconds", milliseconds, 0.0, MAX_MILLISECONDS)
        raw = self._native.run(_roots(roots), native_evaluator, seed=seed, which=which, milliseconds=ms)
        n = len(raw["action"]) // 8
        return SearchOutput(
            action=np.frombuffer(raw["action"], np.int64),
            mover=np.frombuffer(raw["mover"], np.int8),
            values=np.frombuffer(raw["values"], np.float32).reshape(n, NUM_AGENTS),
            simulations=np.frombuffer(raw["simulations"], np.int32),
            offsets=np.frombuffer(raw["offsets"], np.int64),
            actions=np.frombuffer(raw["actions"], np.int32),
            prior=np.frombuffer(raw["prior"], np.float32),
            policy=np.frombuffer(raw["policy"], np.float32),
            visits=np.frombuffer(raw["visits"], np.int32),
            round_sizes=np.frombuffer(raw["round_rows"], np.int64),
            seconds=float(raw["seconds"]),
            evaluator_seconds=float(raw["evaluator_seconds"]),
            tree_bytes=int(raw["tree_bytes"]),
        )
