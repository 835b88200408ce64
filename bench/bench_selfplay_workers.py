"""Self-play throughput of the expert-iteration workers (`tessly_rl.training.selfplay`).

    python bench/bench_selfplay_workers.py ray --workers 1,2 --cpus 2 [--games 32] [--seconds 30]
    python bench/bench_selfplay_workers.py processes --workers 1,2 --cpus 2
    python bench/bench_selfplay_workers.py threads --workers 1,2 --cpus 2
    python bench/bench_selfplay_workers.py kill --workers 2 --cpus 2 [--seconds 40]

Every worker plays `--games` games with `--cpus` threads, each move the guided search's
(`--simulations`, `--root`, `--playout-mix`, by default Gumbel and 0) with the shipped
network's weights judging the leaves; the figure is the positions searched per second over
`--seconds` after one warm-up round, summed over the workers.

ray: the workers as Ray actors (`RayWorkers`, a local Ray of workers x cpus CPUs, each
actor asking for `--cpus`). processes: the control, as many independent plain processes,
each one worker playing the same self-play alone (no Ray, no learner), showing how the
machine itself scales. threads: the workers as threads of one process (`LocalWorkers`).
kill: Ray workers, one of them killed with SIGKILL half-way; the run goes on, and the
positions lost are compared with what the dead worker held.

Run it under `taskset` to choose the cores: the workers share whatever cores the process has.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import signal
import threading
import time
from importlib import resources
from typing import Any

import numpy as np

from tessly_rl.training.ray_workers import RayWorkers
from tessly_rl.training.selfplay import LocalWorkers, RoundResult, WorkerSettings

SHIPPED = str(resources.files("tessly_rl").joinpath("data", "learned.npz"))


def shipped_weights() -> dict[str, np.ndarray]:
    with np.load(SHIPPED) as arrays:
        return {name: arrays[name] for name in arrays.files}


def settings(args: argparse.Namespace) -> WorkerSettings:
    return WorkerSettings(
        args.seed, args.simulations, args.root, sample_moves=4, threads=args.cpus, playout_mix=args.playout_mix
    )


class Tally:
    """Positions searched: those of the games handed over, plus the change in those held."""

    def __init__(self, workers: int) -> None:
        self.finished = [0] * workers
        self.held = [0] * workers

    def add(self, result: RoundResult) -> int:
        played = 0
        for k, r in enumerate(result.results):
            if r is None:
                continue
            handed = sum(len(g) for g in r.games)
            played += handed + r.unfinished_positions - self.held[k]
            self.finished[k] += handed
            self.held[k] = r.unfinished_positions
        for loss in result.losses:
            self.held[loss.worker] = 0
        return played


def timed_rounds(workers: Any, n: int, args: argparse.Namespace) -> dict[str, Any]:
    tally = Tally(n)
    workers.set_weights(0, shipped_weights())
    tally.add(workers.play(args.round_moves))  # warm-up: the processes start, the caches fill
    started = time.perf_counter()
    played = rounds = 0
    while time.perf_counter() - started < args.seconds:
        played += tally.add(workers.play(args.round_moves))
        rounds += 1
    seconds = time.perf_counter() - started
    return {"workers": n, "positions": played, "seconds": round(seconds, 2), "per_second": played / seconds}


def bench_pool(kind: str, args: argparse.Namespace) -> list[dict[str, Any]]:
    rows = []
    for n in args.workers:
        games = [args.games] * n
        if kind == "ray":
            workers: Any = RayWorkers(settings(args), games, local_cpus=n * args.cpus, cpus=args.cpus)
        else:
            workers = LocalWorkers(settings(args), games)
        try:
            rows.append(timed_rounds(workers, n, args))
        finally:
            workers.close()
        print(f"{kind:9s} {n} workers x {args.cpus} cpus: {rows[-1]['per_second']:8.1f} positions/s", flush=True)
    return rows


def _plain(index: int, args: argparse.Namespace, start: Any) -> tuple[int, float]:
    """One plain process: one worker playing alone, timed as `timed_rounds` does."""
    worker = settings(args).make(index, args.games)
    worker.set_weights(0, shipped_weights())
    tally = Tally(1)
    tally.add(RoundResult([worker.play(args.round_moves)], []))
    start.wait(timeout=600)
    started = time.perf_counter()
    played = 0
    while time.perf_counter() - started < args.seconds:
        played += tally.add(RoundResult([worker.play(args.round_moves)], []))
    return played, time.perf_counter() - started


def bench_processes(args: argparse.Namespace) -> list[dict[str, Any]]:
    rows = []
    context = multiprocessing.get_context("spawn")
    for n in args.workers:
        with multiprocessing.Manager() as manager:
            start = manager.Barrier(n)
            with context.Pool(n) as pool:
                runs = pool.starmap_async(_plain, [(k, args, start) for k in range(n)]).get(timeout=args.seconds + 900)
        rate = sum(played / seconds for played, seconds in runs)
        rows.append({"workers": n, "positions": sum(p for p, _ in runs), "per_second": rate})
        print(f"processes {n} workers x {args.cpus} cpus: {rate:8.1f} positions/s", flush=True)
    return rows


def bench_kill(args: argparse.Namespace) -> dict[str, Any]:
    n = args.workers[0]
    workers = RayWorkers(settings(args), [args.games] * n, local_cpus=n * args.cpus, cpus=args.cpus)
    tally = Tally(n)
    workers.set_weights(0, shipped_weights())
    victim = n - 1
    pid = workers.pids()[victim]
    timer = threading.Timer(args.seconds / 2, os.kill, (pid, signal.SIGKILL))
    started = time.perf_counter()
    timer.start()
    losses = []
    held_before = 0
    played = 0
    try:
        while time.perf_counter() - started < args.seconds:
            before = tally.held[victim]
            result = workers.play(args.round_moves)
            if result.losses:
                held_before = before
            played += tally.add(result)
            losses += result.losses
    finally:
        timer.cancel()
        workers.close()
    seconds = time.perf_counter() - started
    for loss in losses:
        print(
            f"worker {loss.worker} died at {time.strftime('%H:%M:%S', time.gmtime(loss.time))} UTC "
            f"({loss.error}); lost {loss.unfinished_games} unfinished games, {loss.unfinished_positions} positions "
            f"at its last report (and its moves of that round, at most {loss.unfinished_games * args.round_moves})"
        )
    print(
        f"kill: {played / seconds:.1f} positions/s over {seconds:.0f} s with {n} workers; handed over by worker: "
        f"{tally.finished}; the dead worker held {held_before} positions at its last report"
    )
    return {"losses": [loss.__dict__ for loss in losses], "finished": tally.finished, "held_before": held_before}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("ray", "processes", "threads", "kill"))
    parser.add_argument("--workers", type=lambda text: [int(x) for x in text.split(",")], default=[1, 2])
    parser.add_argument("--cpus", type=int, default=2, help="threads (and Ray CPUs) of each worker")
    parser.add_argument("--games", type=int, default=32, help="games of each worker")
    parser.add_argument("--simulations", type=int, default=16)
    parser.add_argument("--root", choices=("gumbel", "puct"), default="gumbel")
    parser.add_argument("--playout-mix", type=float, default=0.0, help="share of leaf values from random playouts")
    parser.add_argument("--round-moves", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    if args.mode in ("ray", "threads"):
        bench_pool(args.mode, args)
    elif args.mode == "processes":
        bench_processes(args)
    else:
        bench_kill(args)


if __name__ == "__main__":
    main()
