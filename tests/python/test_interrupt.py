"""Ctrl-C during long native calls: it reaches the caller within a fraction of a second, and
a batched env afterwards describes the positions its games are in. Also the threads that a
call leaves behind, and the thread counts the batch accepts."""

import contextlib
import os
import signal
import threading
import time

import numpy as np
import pytest

from tessly_rl import _batch
from tessly_rl._tessly import PyTessly
from tessly_rl.envs.vector import VectorEnv

from conftest import legal_actions

# How soon after the signal the call must have raised: a call checks for signals every
# 20 ms and stops its work at the next simulation or game.
PROMPT = 0.5


@contextlib.contextmanager
def sigint_after(delay):
    """Sends this process SIGINT `delay` seconds in; yields a dict whose "sent" is the time it
    was sent. The handler raises KeyboardInterrupt only inside the block, so a signal that
    comes late cannot end the test session."""
    armed = True
    sent = {}

    def handler(signum, frame):
        if armed:
            raise KeyboardInterrupt

    def send():
        sent["at"] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(delay, send)
    timer.start()
    try:
        yield sent
    finally:
        armed = False
        timer.cancel()
        timer.join(5)
        signal.signal(signal.SIGINT, previous)


def interrupted_within(call, delay=0.1):
    """Runs call with SIGINT sent after delay; asserts KeyboardInterrupt came, soon enough."""
    with sigint_after(delay) as sent:
        with pytest.raises(KeyboardInterrupt):
            call()
        caught = time.perf_counter()
    assert "at" in sent
    assert caught - sent["at"] < PROMPT, f"KeyboardInterrupt {caught - sent['at']:.2f} s after the signal"


def masked_random_actions(env, rng):
    return np.array([rng.choice(np.flatnonzero(row)) if row.any() else 0 for row in env.action_masks()])


def assert_masks_match_games(env):
    """Each game's learner mask in the env is the legal set of the game's seat to move."""
    masks = env.action_masks()
    for i, state in enumerate(env.states()):
        game = PyTessly.from_bytes(state)
        want = set() if game.is_over else set(legal_actions(game, game.agent_selection).tolist())
        assert set(np.flatnonzero(masks[i]).tolist()) == want, i


@pytest.mark.parametrize("copy", [True, False])
def test_ctrl_c_during_a_batched_step_moves_no_game(copy):
    # Seat 0 learns, three search opponents of a large budget: a step takes seconds.
    env = VectorEnv(3, opponents="mcts", opponent_simulations=200_000, threads=2, seat=0, copy=copy)
    env.reset(seed=1)
    before = env.states()
    masks_before = env.action_masks().copy()
    rng = np.random.default_rng(0)
    for delay in (0.1, 0.3):
        interrupted_within(lambda: env.step(masked_random_actions(env, rng)), delay)
        assert env.states() == before
        np.testing.assert_array_equal(env.action_masks(), masks_before)
        assert_masks_match_games(env)


class SignalAfterReturn:
    """A batch whose step returns and then raises KeyboardInterrupt, as a signal arriving
    just after the native call would, before the env has taken its outputs."""

    def __init__(self, batch):
        self._real = batch

    def __getattr__(self, name):
        return getattr(self._real, name)

    def step(self, *args, **kwargs):
        self._real.step(*args, **kwargs)
        raise KeyboardInterrupt


@pytest.mark.parametrize("opponents", ["greedy", ("greedy", "learned", "random")])
def test_a_signal_after_the_native_step_leaves_outputs_that_describe_the_games(opponents):
    env = VectorEnv(4, opponents=opponents, seat=0)
    env.reset(seed=3)
    rng = np.random.default_rng(2)
    real = env._batch
    env._batch = SignalAfterReturn(real)
    with pytest.raises(KeyboardInterrupt):
        env.step(masked_random_actions(env, rng))
    env._batch = real
    assert_masks_match_games(env)
    for _ in range(5):
        _, _, _, _, infos = env.step(masked_random_actions(env, rng))
        assert not infos["illegal_action"].any()
        assert_masks_match_games(env)


def test_ctrl_c_stops_a_long_search():
    state = PyTessly().to_bytes()
    interrupted_within(lambda: _batch.choose(state, "mcts", simulations=10_000_000))
    interrupted_within(lambda: _batch.choose(state, "mcts", simulations=10_000_000, threads=3))
    # The search still works afterwards, and gives the same choice for the same seed.
    assert _batch.choose(state, "mcts", simulations=50, seed=4) == _batch.choose(state, "mcts", simulations=50, seed=4)


def test_ctrl_c_stops_teacher_actions_and_the_env_goes_on():
    env = VectorEnv(2, opponents="random", seat=0)
    env.reset(seed=5)
    before = env.states()
    interrupted_within(lambda: env.teacher_actions("mcts", simulations=10_000_000))
    assert env.states() == before
    actions = env.teacher_actions("mcts", simulations=30, seed=1)
    assert all(env.action_masks()[i, a] for i, a in enumerate(actions))


def thread_count():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def test_a_large_search_lets_its_threads_go():
    state = PyTessly().to_bytes()
    _batch.choose(state, "mcts", simulations=20, seed=1)  # the helper a search runs on
    before = thread_count()
    _batch.choose(state, "mcts", simulations=500, threads=64, seed=1)
    assert thread_count() == before


@pytest.mark.parametrize("threads, error", [(True, TypeError), (2.0, TypeError), ("2", TypeError), (0, ValueError)])
def test_bad_thread_counts_are_refused(threads, error):
    with pytest.raises(error, match="threads"):
        _batch.GameBatch(4, threads=threads)
