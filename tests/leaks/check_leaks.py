"""Fails when the extension leaks: each success and error path of the module, repeated,
must leave the reference counts of the objects it touches, the interpreter's allocated
blocks and the process's resident memory where they were.

    python tests/leaks/check_leaks.py [--rounds N]

Run with the package installed. Exit status 0 when nothing grew, 1 with a report otherwise.
"""

from __future__ import annotations

import argparse
import copy
import gc
import os
import pickle
import sys
from collections.abc import Callable

from tessly_rl._tessly import PyObservation, PyTessly

REPEATS = 2000
WARMUP = 200
# Blocks that a path may gain over REPEATS calls without leaking: far below one per call.
BLOCK_SLACK = 50
# Growth of the resident set that the long loop may show after its warm-up.
RSS_SLACK = 4 << 20


def legal_action(game: PyTessly) -> int:
    mask = game.observe(game.agent_selection).action_mask
    return mask.index(1)


def finished_game() -> PyTessly:
    game = PyTessly()
    while not game.is_over:
        mover = game.agent_selection
        game.step(None if game.terminations[mover] else legal_action(game))
    return game


FRESH = PyTessly()
OVER = finished_game()
STATE = OVER.to_bytes()
BAD_STATE = b"\x00" + STATE[1:]
ILLEGAL = 0 * 400 + 10 * 20 + 10  # the monomino in the middle of an empty board
MODE = "rank"
BAD_MODE = "ranks"
SURROGATE = "\ud800"


class Reenter:
    """An index whose conversion calls back into the game that is converting it."""

    def __init__(self, game: PyTessly, call: Callable[[PyTessly], object]) -> None:
        self.game, self.call = game, call

    def __index__(self) -> int:
        self.call(self.game)
        return 0


def read_observation(game: PyTessly) -> None:
    obs = game.observe(1)
    (obs.observation, obs.corners, obs.blocked, obs.pieces, obs.done, obs.action_mask)


def read_properties(game: PyTessly) -> None:
    (game.agents, game.agent_selection, game.terminations, game.rewards, game.scores, game.is_over, game.ply)


def render_to_devnull(game: PyTessly) -> None:
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        game.render()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def step_copy(game: PyTessly) -> None:
    g = game.copy()
    g.step(legal_action(g))


# name -> (call, expected exception or None). Every call gets a fresh reference to the
# shared objects above, whose reference counts are checked afterwards.
PATHS: dict[str, tuple[Callable[[], object], type[BaseException] | None]] = {
    "construct": (PyTessly, None),
    "copy": (lambda: (FRESH.copy(), copy.copy(FRESH), copy.deepcopy(FRESH)), None),
    "to_bytes / from_bytes": (lambda: PyTessly.from_bytes(OVER.to_bytes()), None),
    "pickle": (lambda: pickle.loads(pickle.dumps(OVER)), None),
    "__setstate__": (lambda: PyTessly().__setstate__(STATE), None),
    "observe": (lambda: read_observation(FRESH), None),
    "properties": (lambda: read_properties(OVER), None),
    "class attributes": (lambda: (PyTessly.num_actions, PyTessly.piece_names, PyTessly.reward_modes), None),
    "outcome": (lambda: (OVER.outcome(MODE), FRESH.outcome(MODE)), None),
    "step": (lambda: step_copy(FRESH), None),
    "reset": (lambda: OVER.copy().reset(), None),
    "render": (lambda: render_to_devnull(FRESH), None),
    "illegal step": (lambda: FRESH.copy().step(ILLEGAL), AssertionError),
    "negative index": (lambda: FRESH.step(-1), OverflowError),
    "index not an int": (lambda: FRESH.step("3"), TypeError),
    "missing argument": (lambda: FRESH.step(), TypeError),
    "keyword and position": (lambda: FRESH.observe(0, agent_idx=0), TypeError),
    "unknown agent": (lambda: FRESH.observe(7), ValueError),
    "unknown mode": (lambda: OVER.outcome(BAD_MODE), ValueError),
    "mode not UTF-8": (lambda: OVER.outcome(SURROGATE), UnicodeEncodeError),
    "bad state bytes": (lambda: PyTessly.from_bytes(BAD_STATE), ValueError),
    "bytearray state": (lambda: PyTessly.from_bytes(bytearray(STATE)), TypeError),
    "refused __setstate__": (lambda: FRESH.copy().__setstate__(BAD_STATE), ValueError),
    "shared borrow refused": (lambda: (g := FRESH.copy()).step(Reenter(g, lambda h: h.observe(0))), RuntimeError),
    "exclusive borrow refused": (
        lambda: (g := FRESH.copy()).observe(Reenter(g, lambda h: h.step(None))),
        RuntimeError,
    ),
    "property during step": (lambda: (g := FRESH.copy()).step(Reenter(g, lambda h: h.ply)), RuntimeError),
    "constructor arguments": (lambda: PyTessly(1), TypeError),
    "observation class": (lambda: PyObservation(), TypeError),
}

WATCHED: tuple[object, ...] = (
    PyTessly,
    PyObservation,
    FRESH,
    OVER,
    STATE,
    BAD_STATE,
    ILLEGAL,
    MODE,
    BAD_MODE,
    SURROGATE,
)

# The batch module's paths, through VectorEnv when Gymnasium is installed.
try:
    import numpy as np

    from tessly_rl._batch import GameBatch, choose, choose_observed, write_planes
    from tessly_rl.envs.vector import VectorEnv
    from tessly_rl.observation import Observation
except ImportError:
    print("Gymnasium is not installed: the batch paths are not checked")
else:
    VECTOR = VectorEnv(4, opponents="greedy", threads=2)
    VECTOR.reset(seed=0)
    BAD_ACTIONS = np.array([0, 0, -1, 0])

    def vector_step() -> None:
        VECTOR.step(VECTOR.action_masks().argmax(axis=1))

    # Games that restart inside the step that ends them, with their final observations.
    RESTARTING = VectorEnv(4, opponents="random", autoreset_mode="SameStep")
    RESTARTING.reset(seed=0)

    def restarting_step() -> None:
        RESTARTING.step(RESTARTING.action_masks().argmax(axis=1))

    OBSERVED = Observation.of(PyTessly(), 0)
    PLANES = np.zeros((20, 20, 100), np.uint8)

    PATHS |= {
        "batch step": (vector_step, None),
        "batch same-step restart": (restarting_step, None),
        "batch states": (VECTOR.states, None),
        "batch output table": (VECTOR._batch.output_fields, None),
        "batch autoreset refused": (lambda: GameBatch(2, autoreset="sometimes"), ValueError),
        "batch actions refused": (lambda: VECTOR._batch.step(BAD_ACTIONS, VECTOR._out), ValueError),
        "batch construction refused": (lambda: GameBatch(2, controllers=["bogus"]), ValueError),
        "planes written": (OBSERVED.planes, None),
        "planes refused": (
            lambda: write_planes(
                PLANES, OBSERVED.pieces, OBSERVED.corners, OBSERVED.blocked, OBSERVED.pieces, OBSERVED.done
            ),
            ValueError,
        ),
        "teacher actions": (lambda: VECTOR.teacher_actions("mcts", simulations=3), None),
        "teacher budget refused": (lambda: VECTOR.teacher_actions("mcts", simulations=0), ValueError),
        "search choice": (lambda: choose(STATE, "mcts", seed=1, simulations=3), None),
        "search choice refused": (lambda: choose(BAD_STATE, "lookahead"), ValueError),
        "observed choice": (lambda: choose_observed(OBS_PLANES, "lookahead", seed=1), None),
        "batch too large refused": (lambda: GameBatch(2**62), ValueError),
    }
    OBS_PLANES = Observation(PyTessly().observe(0)).planes()
    WATCHED += (GameBatch, VECTOR, RESTARTING, BAD_ACTIONS, OBSERVED, PLANES, OBS_PLANES)


def run(call: Callable[[], object], expected: type[BaseException] | None, times: int) -> None:
    for _ in range(times):
        try:
            call()
        except BaseException as error:
            if expected is None or type(error) is not expected:
                raise
        else:
            if expected is not None:
                raise AssertionError(f"expected {expected.__name__}")


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth(call: Callable[[], object], expected: type[BaseException] | None) -> tuple[list[str], int]:
    """The reference counts that changed and the blocks gained over REPEATS calls."""
    run(call, expected, WARMUP)
    gc.collect()
    refs = [sys.getrefcount(o) for o in WATCHED]
    blocks = sys.getallocatedblocks()
    run(call, expected, REPEATS)
    gc.collect()
    gained = sys.getallocatedblocks() - blocks
    after = [sys.getrefcount(o) for o in WATCHED]
    return [f"{o!r:.40}: {a - b:+d}" for o, b, a in zip(WATCHED, refs, after) if a != b], gained


def check_paths() -> list[str]:
    failures = []
    for name, (call, expected) in PATHS.items():
        grown, gained = growth(call, expected)
        if grown or gained > BLOCK_SLACK:
            # Caches and free lists can still be filling up; a leak grows again.
            grown, gained = growth(call, expected)
        if grown or gained > BLOCK_SLACK:
            failures.append(f"{name}: references {grown}, blocks {gained:+d} over {REPEATS} calls")
        print(f"{name:26} blocks {gained:+4d}  references {'changed' if grown else 'unchanged'}")
    return failures


def check_long_loop(rounds: int) -> list[str]:
    """Every path in turn, `rounds` times over; the resident set must stay flat after the
    first tenth."""
    paths = list(PATHS.values())
    baseline = 0
    for r in range(rounds):
        if r == rounds // 10:
            gc.collect()
            baseline = resident_bytes()
        for call, expected in paths:
            run(call, expected, 10)
    gc.collect()
    grown = resident_bytes() - baseline
    calls = rounds * len(paths) * 10
    print(f"long loop: {calls} calls, resident set {grown / 1024:+.0f} KiB after warm-up")
    return [f"long loop: the resident set grew by {grown} bytes"] if grown > RSS_SLACK else []


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2000, help="rounds of the long loop (default: 2000)")
    args = parser.parse_args()
    failures = check_paths() + check_long_loop(args.rounds)
    for failure in failures:
        print("LEAK:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
