"""The self-play workers of ``tessly-rl train --ray`` as Ray actors.

Each worker is an actor (`SelfPlayWorker` in a process of its own) that asks Ray for its
share of the CPUs and runs that many threads. The weights of each version go to the
object store once (``ray.put``) and every actor reads them from there, as do the league's
networks (`RayWorkers.set_networks`). Every wait is
bounded: a round's results by `round_timeout`, each answer by `DEFAULT_GET_TIMEOUT`. A
worker that dies (an actor error, its process killed) or does not answer in time is
started afresh, from a new seed (`worker_seed` counts its restarts) with a new batch of games, and is given
the latest weights and every league network; its unfinished games are lost, and `RayWorkers.play` says so
(`WorkerLoss`). The other workers' games go on. Two rounds in a row in which every
worker dies end the run (`WorkerError`).
"""

from __future__ import annotations

import dataclasses
import time
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ..matches.ray_tournament import RayTournamentError, init_ray
from .selfplay import PlayResult, RoundResult, SelfPlayWorker, WorkerLoss, WorkerSettings, worker_seed

# The longest wait for every worker's round of moves.
DEFAULT_ROUND_TIMEOUT = 600.0
# The longest wait for an answer that is already there, or for a new actor to take weights.
DEFAULT_GET_TIMEOUT = 120.0
# How `--ray` names a Ray started by the run itself.
LOCAL = "local"


class WorkerError(RuntimeError):
    """Ray cannot be started or reached, or no worker can be started."""


def import_ray() -> Any:
    """Ray, or WorkerError saying how to install it."""
    try:
        import ray
    except ImportError as error:
        raise WorkerError("--ray needs Ray: pip install torch==2.13.0 'tessly-rl[rllib]'") from error
    return ray


class RayWorkers:
    """`len(games)` workers as Ray actors on the Ray at `address` (`LOCAL`: a new local Ray
    of `local_cpus` CPUs, stopped by `close`), worker k playing ``games[k]`` games. Each asks
    for `cpus` CPUs (at least one; by default the cluster's CPUs shared evenly) and runs as
    many threads; `settings.threads` is replaced by that share."""

    def __init__(
        self,
        settings: WorkerSettings,
        games: Sequence[int],
        *,
        address: str = LOCAL,
        local_cpus: int | None = None,
        cpus: int | None = None,
        round_timeout: float = DEFAULT_ROUND_TIMEOUT,
    ) -> None:
        self.ray = ray = import_ray()
        try:
            if address == LOCAL:
                self._started = not ray.is_initialized()
                if self._started:
                    ray.init(num_cpus=local_cpus, include_dashboard=False, log_to_driver=False)
            else:
                self._started = init_ray(address)
        except (RayTournamentError, ConnectionError, RuntimeError, ValueError) as error:
            raise WorkerError(str(error)) from None
        if cpus is None:
            total = int(ray.cluster_resources().get("CPU", 1))
            cpus = max(1, total // len(games))
        self.cpus = max(1, cpus)
        self.settings = dataclasses.replace(settings, threads=self.cpus)
        self.games = list(games)
        self.restarts_of = [0] * len(games)
        self.round_timeout = round_timeout
        self.restarts = 0
        self._rounds_all_lost = 0
        self._actor_class = ray.remote(num_cpus=self.cpus, max_restarts=0)(SelfPlayWorker)
        self._weights: tuple[int, Any] | None = None
        self._networks: list[Any] = []  # the league's networks given, as object-store references
        self._unfinished = [0] * len(games)
        self.actors = [self._start(k) for k in range(len(games))]

    def __len__(self) -> int:
        return len(self.actors)

    def _start(self, index: int) -> Any:
        s = self.settings
        return self._actor_class.remote(
            index,
            self.games[index],
            worker_seed(s.seed, index, s.epoch, self.restarts_of[index]),
            simulations=s.simulations,
            root=s.root,
            sample_moves=s.sample_moves,
            threads=s.threads,
            playout_mix=s.playout_mix,
            league=s.league,
            league_share=s.league_share,
        )

    def set_weights(self, version: int, weights: Mapping[str, np.ndarray]) -> None:
        """Puts the weights in the object store once, and has every worker take them."""
        ref = self.ray.put(dict(weights))
        self._weights = (version, ref)
        for actor in self.actors:
            actor.set_weights.remote(version, ref)

    def set_networks(self, networks: Mapping[str, Mapping[str, np.ndarray]]) -> None:
        """Puts the league's networks in the object store once, and has every worker take
        them; kept for the workers started afresh later."""
        ref = self.ray.put({name: dict(arrays) for name, arrays in networks.items()})
        self._networks.append(ref)
        for actor in self.actors:
            actor.set_networks.remote(ref)

    def pids(self) -> list[int]:
        """The process id of every worker, in order."""
        ray = self.ray
        return [int(pid) for pid in ray.get([actor.pid.remote() for actor in self.actors], timeout=DEFAULT_GET_TIMEOUT)]

    def play(self, steps: int) -> RoundResult:
        """Every worker plays `steps` moves; waits at most `round_timeout` seconds for them.
        A worker that died or did not answer in time is replaced, and its loss reported."""
        ray = self.ray
        refs = [actor.play.remote(steps) for actor in self.actors]
        index = {ref: k for k, ref in enumerate(refs)}
        results: list[PlayResult | None] = [None] * len(refs)
        errors: dict[int, str] = {}
        deadline = time.monotonic() + self.round_timeout
        pending = list(refs)
        while pending:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, pending = ray.wait(pending, num_returns=1, timeout=left)
            for ref in ready:
                k = index[ref]
                try:
                    results[k] = ray.get(ref, timeout=DEFAULT_GET_TIMEOUT)
                except ray.exceptions.RayError as error:
                    errors[k] = _first_line(error)
        for ref in pending:
            errors[index[ref]] = f"no answer within {self.round_timeout:g} s"
        losses = []
        for k in sorted(errors):
            losses.append(
                WorkerLoss(
                    worker=k,
                    time=time.time(),
                    unfinished_games=self.games[k],
                    unfinished_positions=self._unfinished[k],
                    error=errors[k],
                )
            )
            self._restart(k)
        for k, result in enumerate(results):
            if result is not None:
                self._unfinished[k] = result.unfinished_positions
        # Workers that cannot even start (tessly_rl missing on the cluster's nodes, say)
        # would be restarted without end: two rounds in a row that lose every worker end it.
        self._rounds_all_lost = self._rounds_all_lost + 1 if len(losses) == len(self.actors) else 0
        if self._rounds_all_lost >= 2:
            raise WorkerError(f"every self-play worker died in two rounds in a row; the last error: {losses[-1].error}")
        return RoundResult(results, losses)

    def _restart(self, k: int) -> None:
        ray = self.ray
        ray.kill(self.actors[k], no_restart=True)
        self.restarts_of[k] += 1
        self.restarts += 1
        self._unfinished[k] = 0
        self.actors[k] = self._start(k)
        for ref in self._networks:
            self.actors[k].set_networks.remote(ref)
        if self._weights is not None:
            version, ref = self._weights
            self.actors[k].set_weights.remote(version, ref)

    def close(self) -> None:
        ray = self.ray
        for actor in self.actors:
            ray.kill(actor, no_restart=True)
        self.actors = []
        if self._started:
            ray.shutdown()


def _first_line(error: BaseException) -> str:
    """An error of Ray's in a line: its type and the first line of its message."""
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}"[:300]
