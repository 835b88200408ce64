"""Batched stepping against the single-game environment, in one run.

B1  env-steps/s on one core at the default settings (copy=True): VectorEnv (256 games,
    1 thread, native greedy opponents), full and compact, against SingleAgentEnv with its
    three Python GreedyAgents; all driven by random legal learner actions, whose choice is
    not timed. Targets: full at least 20 times, compact at least 30 times.
B2  time per env-step against the floor of writing the bytes it returns (observation and
    mask) into reused memory, in the same rounds. Target: at most 2 for the full form.
B3  thread efficiency (speedup / T) at 2, 4, 8 and 16 threads with 1,024 games, for
    VectorEnv and SelfPlayBatch (and SelfPlayBatch compact, which writes a ninth of the
    planes' bytes), with CPU time over wall time. Target: at least 0.75 up to
    8 threads on an idle machine; the load average is printed beside the figures, and so
    are two controls without the outputs: T processes of pure arithmetic (what the
    machine gives T cores; a shared VM can give far less), and the batch's own threads
    choosing greedy moves for every game (teacher_actions), the engine's work alone.
B4  SelfPlayBatch at 1,024 games and 16 threads, agent-steps/s (mask included), against
    pgx's go 19x19 on this CPU when --pgx-python names an interpreter that has pgx.
Memory: peak RSS of a fresh process with 4,096 games, against the bytes of one set of
    output arrays, whole and above the process once the batch is built (interpreter,
    numpy, package and games). Target for copy=True: at most 2 sets above the built batch.

Rounds are interleaved (each round times every contender once) and each figure is the
median over the rounds; B1's ratios are the medians of the per-round ratios.

Run: python bench/bench_batch.py [--calls N] [--rounds R] [--quick] [--pgx-python PATH]
"""

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

# numpy's BLAS threads spin after use and take cores from the stepping thread; nothing
# here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tessly_rl import SelfPlayBatch, SingleAgentEnv, VectorEnv  # noqa: E402

FULL_BYTES, COMPACT_BYTES, MASK_BYTES = 40_000, 4_800 + 84 + 4, 36_400


def random_legal(masks, rng):
    return np.array([rng.choice(legal) if (legal := np.flatnonzero(row)).size else 0 for row in masks])


class VectorRun:
    """A VectorEnv kept between rounds; each round times `calls` steps."""

    def __init__(self, num_envs, threads=1, observation="full", seed=0, **kwargs):
        self.env = VectorEnv(num_envs, threads=threads, observation=observation, **kwargs)
        self.env.reset(seed=seed)
        self.rng = np.random.default_rng(seed)
        self.n = num_envs

    def round(self, calls):
        """(env-steps/s, CPU seconds over wall seconds) of `calls` timed steps."""
        wall = cpu = 0.0
        for _ in range(calls):
            actions = random_legal(self.env.action_masks(), self.rng)
            start, start_cpu = time.perf_counter(), time.process_time()
            obs, *_ = self.env.step(actions)
            wall += time.perf_counter() - start
            cpu += time.process_time() - start_cpu
            del obs  # the caller keeps only the latest results, as a training loop does
        return self.n * calls / wall, cpu / wall


class SelfPlayRun:
    def __init__(self, num_games, threads=1, seed=0, **kwargs):
        self.batch = SelfPlayBatch(num_games, threads=threads, **kwargs)
        self.state = self.batch.reset(seed=seed)
        self.rng = np.random.default_rng(seed)
        self.n = num_games

    def round(self, calls):
        wall = cpu = 0.0
        for _ in range(calls):
            actions = random_legal(self.state.legal_action_mask, self.rng)
            start, start_cpu = time.perf_counter(), time.process_time()
            self.state = self.batch.step(actions)
            wall += time.perf_counter() - start
            cpu += time.process_time() - start_cpu
        return self.n * calls / wall, cpu / wall

    def teacher_round(self, calls):
        """Games' greedy choices per second over `calls` teacher_actions calls: the same
        threads and engine as a step, without its outputs."""
        start = time.perf_counter()
        for k in range(calls):
            self.batch.teacher_actions("greedy", seed=k)
        return self.n * calls / (time.perf_counter() - start)


class SingleRun:
    """SingleAgentEnv over whole episodes' worth of steps: a step in which the learner runs
    out of moves plays the match to its end, so single steps vary a lot, and only their
    total tells the throughput."""

    def __init__(self, seed=0):
        self.env = SingleAgentEnv()
        self.env.reset(seed=seed)
        self.rng = np.random.default_rng(seed)

    def round(self, steps):
        elapsed = 0.0
        for _ in range(steps):
            action = self.rng.choice(np.flatnonzero(self.env.action_masks()))
            start = time.perf_counter()
            _, _, terminated, _, _ = self.env.step(action)
            elapsed += time.perf_counter() - start
            if terminated:
                self.env.reset()
        return steps / elapsed


def write_floor(num_envs, observation_bytes, repeats=20):
    """Median seconds per env-step to write the bytes one step returns into reused arrays."""
    obs = np.zeros((num_envs, observation_bytes), np.uint8)
    mask = np.zeros((num_envs, MASK_BYTES), np.bool_)
    times = []
    for k in range(repeats):
        start = time.perf_counter()
        obs.fill(k & 1)
        mask.fill(k & 1)
        times.append(time.perf_counter() - start)
    return statistics.median(times) / num_envs


def verdict(met):
    """How a figure stands against its target, a miss in capitals so it can't be overlooked."""
    return "met" if met else "MISSED"


class _HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The docstring as written, and every option's default."""


def load():
    return "load average %.1f, %.1f, %.1f" % os.getloadavg()


def one_core(calls, rounds):
    single = SingleRun()
    full, compact = VectorRun(256), VectorRun(256, observation="compact")
    rates = {"single": [], "full": [], "compact": []}
    for _ in range(rounds):
        rates["single"].append(single.round(calls * 40))
        rates["full"].append(full.round(calls)[0])
        rates["compact"].append(compact.round(calls)[0])
    med = {key: statistics.median(value) for key, value in rates.items()}
    ratio = {key: statistics.median(v / s for v, s in zip(rates[key], rates["single"])) for key in ("full", "compact")}
    print(f"B1  ({load()})")
    print(f"    SingleAgentEnv, 3 GreedyAgents:        {med['single']:>9,.0f} env-steps/s")
    for key, target in (("full", 20), ("compact", 30)):
        print(
            f"    VectorEnv 256 games, 1 thread, {key:7s}: {med[key]:>9,.0f} env-steps/s"
            f"   ratio {ratio[key]:.1f} (target >= {target}: {verdict(ratio[key] >= target)})"
        )
    for key, size in (("full", FULL_BYTES), ("compact", COMPACT_BYTES)):
        per_step, floor = 1.0 / med[key], write_floor(256, size)
        print(
            f"B2  {key:7s}: {per_step * 1e6:5.1f} us per env-step, floor {floor * 1e6:5.2f} us"
            f" (writing {size + MASK_BYTES:,} bytes into reused memory), ratio {per_step / floor:.1f}"
            + (f" (target <= 2: {verdict(per_step / floor <= 2)})" if key == "full" else "")
        )


def _arithmetic_span(barrier, queue, n):
    """Times n steps of an integer recurrence once every process is ready."""
    barrier.wait(timeout=60)
    start, x = time.perf_counter(), 1
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    queue.put((start, time.perf_counter()))


def machine_efficiency(counts, n=3_000_000):
    """{T: efficiency} of T processes doing the same pure arithmetic at once: one process's
    time over the wall time from the first start to the last finish. Processes, not
    threads, so that no interpreter lock is in the way; spawned, since the batches here
    have threads of their own."""
    context = multiprocessing.get_context("spawn")
    spans = {}
    for t in counts:
        barrier, queue = context.Barrier(t), context.Queue()
        workers = [context.Process(target=_arithmetic_span, args=(barrier, queue, n)) for _ in range(t)]
        for worker in workers:
            worker.start()
        times = [queue.get(timeout=120) for _ in workers]
        for worker in workers:
            worker.join(timeout=30)
        spans[t] = max(end for _, end in times) - min(start for start, _ in times)
    return {t: spans[1] / spans[t] for t in counts}


def threads(calls, rounds, counts):
    machine = machine_efficiency(counts)
    print(
        f"B3  the machine ({load()}): pure arithmetic in T processes, efficiency "
        + ", ".join(f"{machine[t]:.2f} at {t}" for t in counts)
    )
    choosers = {t: SelfPlayRun(1024, threads=t) for t in counts}
    choices = {t: statistics.median(choosers[t].teacher_round(4 * calls) for _ in range(rounds)) for t in counts}
    print(
        "    the engine alone: greedy choices for 1,024 games (teacher_actions), efficiency "
        + ", ".join(f"{choices[t] / choices[1] / t:.2f} at {t}" for t in counts)
    )
    del choosers
    forms = (
        ("VectorEnv", VectorRun, "full"),
        ("SelfPlayBatch", SelfPlayRun, "full"),
        ("SelfPlayBatch", SelfPlayRun, "compact"),
    )
    for name, make, observation in forms:
        runs = {t: make(1024, threads=t, observation=observation) for t in counts}
        rates = {t: [] for t in counts}
        cpu = {t: [] for t in counts}
        before = load()
        for _ in range(rounds):
            for t in counts:
                rate, share = runs[t].round(calls)
                rates[t].append(rate)
                cpu[t].append(share)
        base = statistics.median(rates[1])
        print(f"B3  {name}, 1,024 games, {observation} ({before} before, {load()} after)")
        for t in counts:
            rate = statistics.median(rates[t])
            print(
                f"    {t:2d} threads: {rate:>10,.0f} steps/s, speedup {rate / base:5.2f},"
                f" efficiency {rate / base / t:.2f} (the machine's {machine[t]:.2f}),"
                f" CPU/wall {statistics.median(cpu[t]):.2f}"
            )
        del runs


def pgx_rate(python, quick):
    script = Path(__file__).with_name("pgx_go.py")
    args = [python, str(script)] + (["--quick"] if quick else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def self_play_16(calls, rounds, pgx_python, quick):
    run = SelfPlayRun(1024, threads=16)
    rate = statistics.median(run.round(calls)[0] for _ in range(rounds))
    print(f"B4  SelfPlayBatch, 1,024 games, 16 threads: {rate:,.0f} agent-steps/s ({load()})")
    if pgx_python:
        go = pgx_rate(pgx_python, quick)
        print(f"    pgx go 19x19 (batch 1,024, jit, CPU): {go:,.0f} steps/s, ratio {rate / go:.0f}")
    else:
        print("    pgx go 19x19: not measured (pass --pgx-python)")


def rss_of_fresh_process(kind, num_games, copy):
    """(peak RSS, RSS once the batch is built and before any output is written) in MB of a
    new interpreter that imports the package and, for num_games > 0, builds a batch of that
    many games and takes a few steps."""
    code = f"""
import numpy as np
from tessly_rl import SelfPlayBatch, VectorEnv
def status(key):
    return next(line.split()[1] for line in open("/proc/self/status") if line.startswith(key))
built = status("VmRSS:")
if {num_games}:
    if {kind!r} == "vector":
        env = VectorEnv({num_games}, copy={copy})
        built = status("VmRSS:")
        obs, _ = env.reset(seed=1)
        for _ in range(3):
            obs, *_ = env.step(env.action_masks().argmax(axis=1))
    else:
        batch = SelfPlayBatch({num_games}, copy={copy})
        built = status("VmRSS:")
        state = batch.reset(seed=1)
        for _ in range(3):
            state = batch.step(state.legal_action_mask.argmax(axis=1))
# VmHWM starts afresh with the new program; ru_maxrss would carry the parent's peak.
print(status("VmHWM:"), built)
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    peak, built = out.split()[-2:]
    return int(peak) / 2**10, int(built) / 2**10


def memory():
    outputs = 4096 * (FULL_BYTES + MASK_BYTES) / 2**20
    base, _ = rss_of_fresh_process("vector", 0, True)
    print(f"Mem one set of output arrays for 4,096 full games: {outputs:,.0f} MB; package imported: {base:,.0f} MB")
    for kind, copy in (("vector", True), ("vector", False), ("selfplay", False)):
        big, built = rss_of_fresh_process(kind, 4096, copy)
        name = "VectorEnv" if kind == "vector" else "SelfPlayBatch"
        # What the outputs take: the peak above the process once the batch is built (the
        # interpreter, numpy, the package and the games themselves). copy=True holds two
        # sets at the peak: the caller's latest results while the next call writes.
        # Compared at the two decimals printed: the call's few small arrays beside the sets
        # (actions, infos: under 1 MB at 4,096 games) are not output sets.
        added = (big - built) / outputs
        target = f" (target <= 2: {verdict(round(added, 2) <= 2)})" if copy else ""
        print(
            f"    {name}(4096, copy={copy}): peak RSS {big:,.0f} MB, {big / outputs:.2f} times the outputs;"
            f" {big - built:,.0f} MB above the built batch ({built:,.0f} MB), {added:.2f} times{target}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=_HelpFormatter)
    parser.add_argument("--calls", type=int, default=6, help="timed batched calls per round")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per figure")
    parser.add_argument("--quick", action="store_true", help="fewer calls and rounds, for a smoke run")
    parser.add_argument("--pgx-python", help="an interpreter with pgx installed, for B4's ratio")
    args = parser.parse_args()
    calls, rounds = (2, 2) if args.quick else (args.calls, args.rounds)
    print(f"cores: {os.cpu_count()}")
    one_core(calls, rounds)
    threads(max(2, calls // 2), rounds, [1, 2, 4, 8, 16])
    self_play_16(calls, rounds, args.pgx_python, args.quick)
    memory()


if __name__ == "__main__":
    main()
