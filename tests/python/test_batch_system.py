"""The batch against the operating system: forked processes, huge batches and threads
that the system refuses."""

import os
import pickle
import re
import select
import signal
import subprocess
import sys
import textwrap
import warnings

import pytest

from tessly_rl import VectorEnv
from tessly_rl._batch import GameBatch


def _play(env, steps):
    for _ in range(steps):
        env.step(env.action_masks().argmax(axis=1))
    return env.states()


def _child_result(read_end, pid, seconds=60):
    """What the child wrote to `read_end` before it exited, or None when it has not
    finished within `seconds` (the child is killed then)."""
    chunks = []
    with os.fdopen(read_end, "rb") as pipe:
        while select.select([pipe], [], [], seconds)[0]:
            chunk = os.read(pipe.fileno(), 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return pickle.loads(b"".join(chunks))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_steps_like_its_parent():
    # The worker threads of a stepped env do not exist in a forked child: its first step
    # must start threads of its own instead of waiting for them (multiprocessing's fork,
    # SubprocVecEnv and Ray all fork after the parent may have stepped).
    env = VectorEnv(16, opponents="random", threads=4)
    env.reset(seed=3)
    _play(env, 2)
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process
        pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, pickle.dumps(_play(env, 5)))
            del env  # dropping the pool in the child must not wait for the parent's threads
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    in_parent = _play(env, 5)
    assert _child_result(read_end, pid) == in_parent


def test_a_huge_batch_is_refused_before_anything_is_allocated():
    for games in (2**62, 2**20 + 1):
        with pytest.raises(ValueError, match=r"num_games must be in 1\.\.1048576"):
            GameBatch(games)
    with pytest.raises(ValueError, match=r"num_games must be in 1\.\.1048576"):
        VectorEnv(2**62)
    with pytest.raises(OverflowError):
        GameBatch(2**64)


# Runs with a process limit of 1 for the calls it refuses: as root, which no such limit
# binds, it first becomes the unprivileged user "nobody". A forked child of a pool's owner
# then also fails to start its threads, and its next call tries again.
_REFUSED_THREADS = textwrap.dedent(
    """
    import os, resource, sys
    from tessly_rl._batch import GameBatch
    if os.getuid() == 0:
        try:
            os.setgid(65534)
            os.setuid(65534)
        except OSError:
            sys.exit("cannot become an unprivileged user")
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)

    def refused(call):
        resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
        try:
            call()
        except RuntimeError as error:
            return f"RuntimeError: {error}"
        finally:
            resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
        return "started"

    NOTHING = object()  # outputs with none of the arrays: a call writes nothing
    print(refused(lambda: GameBatch(4, threads=8)))
    batch = GameBatch(4, threads=4)
    batch.reset(NOTHING, seed=0)
    expected = GameBatch(4, seed=5)
    expected.reset(NOTHING, seed=5)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        print(refused(lambda: batch.reset(NOTHING, seed=5)))
        batch.reset(NOTHING, seed=5)
        print(batch.states() == expected.states())
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_refused_thread_is_a_runtime_error_and_the_next_call_tries_again():
    result = subprocess.run([sys.executable, "-c", _REFUSED_THREADS], capture_output=True, text=True, timeout=120)
    if "cannot become an unprivileged user" in result.stderr:
        pytest.skip("root that cannot become an unprivileged user")
    assert result.returncode == 0, result.stderr
    at_start, in_child, child_stepped = result.stdout.splitlines()
    refusal = r"RuntimeError: Could not start worker thread 1 of {}: .+"
    assert re.fullmatch(refusal.format(7), at_start), at_start
    assert re.fullmatch(refusal.format(3), in_child), in_child
    assert child_stepped == "True"
