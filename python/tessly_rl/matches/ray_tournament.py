"""Seeded matches between baseline agents as Ray tasks, on a local Ray or a cluster.

The matches are split into chunks, one task each; every match draws its seeds from its
index alone (`tournament`), so the results equal those of the local run for the
same seed however the chunks fall on the workers. Every wait on Ray is bounded: reaching
the cluster by `connect_timeout`, each finished chunk by `timeout`. The nodes of a cluster
need tessly_rl installed.

Ray's own connect retries without end where a server answers that is not Ray's, so a
cluster's address is first tried by a child process, which is killed if it has not
connected in time; only then does this process connect.
"""

from __future__ import annotations

import contextlib
import math
import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Sequence
from typing import Any

import numpy as np

from .._tessly import PyTessly
from ..facts import NUM_AGENTS, REWARD_MODES
from .tournament import play_chunk

# The longest wait for the next chunk of matches to finish (a chunk of greedy matches takes
# well under a second per match on one core).
DEFAULT_TIMEOUT = 600.0
# The longest wait to reach a cluster's address and connect to the Ray there.
CONNECT_TIMEOUT = 30.0
# Of that, the longest wait for the TCP connection and the first answer.
_SOCKET_TIMEOUT = 10.0
# Chunks per available CPU: enough to balance the load, few enough to keep the per-task
# overhead small.
_CHUNKS_PER_CPU = 4


class RayTournamentError(RuntimeError):
    """Ray is missing, the cluster cannot be reached, or the matches did not finish in time."""


def _import_ray() -> Any:
    try:
        import ray
    except ImportError as error:
        raise RayTournamentError("--ray needs Ray: pip install 'tessly-rl[rllib]'") from error
    return ray


# The client preface of HTTP/2 and an empty SETTINGS frame: a gRPC server, as Ray's GCS
# and Ray Client servers are, answers with a SETTINGS frame of its own.
_HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
_HTTP2_SETTINGS = 4


def check_reachable(address: str, timeout: float = _SOCKET_TIMEOUT) -> None:
    """Fails at once, naming `address`, unless a gRPC server (as Ray's are) answers there
    within `timeout` seconds; Ray itself would wait for a silent address without end.
    "auto" is left to Ray, which finds a cluster on this machine or fails."""
    if address == "auto":
        return
    target = address.removeprefix("ray://")
    host, sep, port_text = target.rpartition(":")
    if not sep or not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise RayTournamentError(f"Ray address {address!r} is not HOST:PORT, ray://HOST:PORT or auto")
    try:
        with socket.create_connection((host.strip("[]"), int(port_text)), timeout=timeout) as connection:
            connection.sendall(_HTTP2_PREFACE)
            answer = connection.recv(9)
    except OSError as error:
        raise RayTournamentError(f"Cannot reach the Ray cluster at {address!r}: {error}") from None
    if len(answer) < 4 or answer[3] != _HTTP2_SETTINGS:
        raise RayTournamentError(f"Cannot reach the Ray cluster at {address!r}: no Ray server answers there")


# Run by a child process: connects to the Ray at argv[1] and leaves again.
_PROBE = """
import sys
import ray
ray.init(address=sys.argv[1], include_dashboard=False, log_to_driver=False, logging_level="ERROR")
ray.shutdown()
"""


def probe_ray(address: str, timeout: float = CONNECT_TIMEOUT) -> None:
    """Fails, naming `address`, unless a child process connects to the Ray there within
    `timeout` seconds (the child and anything it started are killed after that). "auto"
    is left to Ray, as in `check_reachable`."""
    if address == "auto":
        return
    env = {**os.environ, "RAY_USAGE_STATS_ENABLED": "0"}
    with subprocess.Popen(
        [sys.executable, "-c", _PROBE, address],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env=env,
        start_new_session=True,
    ) as child:
        try:
            _, errors = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(child)
            raise RayTournamentError(
                f"Cannot reach the Ray cluster at {address!r}: something answers there, "
                f"but no Ray connected within {timeout:.0f} s"
            ) from None
        except BaseException:  # Ctrl-C: nothing of the attempt stays behind
            _kill_group(child)
            raise
    if child.returncode != 0:
        lines = errors.decode(errors="replace").strip().splitlines()
        raise RayTournamentError(f"Cannot reach the Ray cluster at {address!r}: {lines[-1] if lines else 'no Ray'}")


def _kill_group(child: subprocess.Popen[bytes]) -> None:
    with contextlib.suppress(ProcessLookupError):
        os.killpg(child.pid, signal.SIGKILL)
    child.communicate()


def init_ray(address: str | None, connect_timeout: float = CONNECT_TIMEOUT) -> bool:
    """Connects to the cluster at `address` or starts a local Ray, unless Ray is already
    initialised in this process; returns whether it did (and so should shut Ray down).
    Reaching a cluster takes at most about `connect_timeout` seconds."""
    ray = _import_ray()
    if address is not None:
        started = time.monotonic()
        check_reachable(address, min(_SOCKET_TIMEOUT, connect_timeout))
        probe_ray(address, max(1.0, connect_timeout - (time.monotonic() - started)))
    if ray.is_initialized():
        return False
    try:
        ray.init(address=address, include_dashboard=False, log_to_driver=False)
    except (ConnectionError, RuntimeError, ValueError) as error:
        where = "a local Ray" if address is None else f"the Ray cluster at {address!r}"
        raise RayTournamentError(f"Cannot start {where}: {error}") from None
    return True


def chunk_bounds(matches: int, chunk_size: int) -> list[tuple[int, int]]:
    """The (start, stop) match indices of each chunk, in order."""
    return [(start, min(start + chunk_size, matches)) for start in range(0, matches, chunk_size)]


def play_on_ray(
    names: Sequence[str],
    seed: int,
    matches: int,
    *,
    address: str | None = None,
    chunk_size: int | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    connect_timeout: float = CONNECT_TIMEOUT,
    progress: bool = True,
) -> tuple[np.ndarray, PyTessly]:
    """Plays `matches` seeded matches between the agents `names` as Ray tasks.

    Returns the outcomes, shaped (matches, modes, seats), and the last match's final game,
    exactly as the local run does for the same seed. Raises RayTournamentError when Ray is
    missing, the cluster cannot be reached, a task fails, or no chunk finishes within
    `timeout` seconds.
    """
    if matches < 1:
        raise ValueError(f"matches must be at least 1, got {matches}")
    ray = _import_ray()
    started = init_ray(address, connect_timeout)
    try:
        if chunk_size is None:
            cpus = max(1, int(ray.available_resources().get("CPU", 1)))
            chunk_size = max(1, math.ceil(matches / (cpus * _CHUNKS_PER_CPU)))
        bounds = chunk_bounds(matches, chunk_size)
        task = ray.remote(num_cpus=1)(play_chunk)
        refs = [task.remote(tuple(names), seed, start, stop) for start, stop in bounds]
        where = dict(zip(refs, bounds))
        bar = _progress_bar(matches) if progress and matches > 1 else None
        results = np.empty((matches, len(REWARD_MODES), NUM_AGENTS))
        last_state = b""
        pending = list(refs)
        try:
            while pending:
                ready, pending = ray.wait(pending, num_returns=1, timeout=timeout)
                if not ready:
                    raise RayTournamentError(f"No chunk of matches finished within {timeout:g} s")
                start, stop = where[ready[0]]
                try:
                    chunk, state = ray.get(ready[0], timeout=timeout)
                except ray.exceptions.RayError as error:
                    raise RayTournamentError(f"Matches {start}..{stop - 1} failed on Ray: {error}") from None
                results[start:stop] = chunk
                if stop == matches:
                    last_state = state
                if bar is not None:
                    bar.update(stop - start)
        except BaseException:
            for ref in pending:
                ray.cancel(ref, force=True)
            raise
        finally:
            if bar is not None:
                bar.close()
        return results, PyTessly.from_bytes(last_state)
    finally:
        if started:
            ray.shutdown()


def _progress_bar(total: int) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, desc="matches", unit="match", disable=None)
