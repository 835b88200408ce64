"""Batched stepping against the single-game environment, in one run.

B1  env-steps/s on one core: VectorEnv (256 games, 1 thread, native greedy opponents)
    against SingleAgentEnv with its three Python GreedyAgents; both driven by random legal
    learner actions, whose choice is not timed. Target ratio: at least 20.
B2  time per env-step against the floor: copying the bytes one env-step returns
    (observation and mask), measured in the same run. Target: at most 3 with the full
    observation; the compact one reported beside it.
B3  scaling: 1, 2, 4, 8 threads with 1024 games. Target: at least 0.7 T up to T = 8 or
    the core count.
B4  self-play agent-steps/s on one core, mask included, and peak RSS at 4096 games.

Each figure is the median over 5 rounds of a throughput measured over several calls.

Run: python bench/bench_batch.py [--calls N] [--quick]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

# numpy's BLAS threads spin after use and take cores from the stepping thread; nothing
# here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tessly_rl import SelfPlayBatch, SingleAgentEnv, VectorEnv  # noqa: E402

# One game's state in the batch: the game (304 bytes), its generator (32) and three bytes of
# episode bookkeeping, padded; the engine asserts it stays within 1 KB.
GAME_STATE_BYTES = 344


def random_legal(masks, rng):
    return np.array([rng.choice(legal) if (legal := np.flatnonzero(row)).size else 0 for row in masks])


def vector_steps_per_second(num_envs, threads, calls, observation="full", opponents="greedy", seed=0, rounds=5):
    """Env-steps/s of VectorEnv.step: the median over rounds of the throughput of `calls`
    timed calls each (the learner's choice is not timed)."""
    env = VectorEnv(num_envs, opponents=opponents, threads=threads, observation=observation, copy=False)
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    rates = []
    for _ in range(rounds):
        elapsed = 0.0
        for _ in range(calls):
            actions = random_legal(env.action_masks(), rng)
            start = time.perf_counter()
            env.step(actions)
            elapsed += time.perf_counter() - start
        rates.append(num_envs * calls / elapsed)
    return statistics.median(rates)


def single_steps_per_second(steps, seed=0, rounds=5):
    """Env-steps/s of SingleAgentEnv.step, measured as above over whole episodes' worth of
    steps: a step in which the learner runs out of moves plays the match to its end, so
    single steps vary a lot, and only their total tells the throughput."""
    env = SingleAgentEnv()
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    rates = []
    for _ in range(rounds):
        elapsed = 0.0
        for _ in range(steps):
            action = rng.choice(np.flatnonzero(env.action_masks()))
            start = time.perf_counter()
            _, _, terminated, _, _ = env.step(action)
            elapsed += time.perf_counter() - start
            if terminated:
                env.reset()
        rates.append(steps / elapsed)
    return statistics.median(rates)


def copy_floor(num_envs, observation_bytes, rounds=20):
    """Median seconds per env-step to copy the bytes one step returns into other arrays."""
    src_obs = np.ones((num_envs, observation_bytes), np.uint8)
    src_mask = np.ones((num_envs, 36400), np.bool_)
    dst_obs, dst_mask = np.empty_like(src_obs), np.empty_like(src_mask)
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        np.copyto(dst_obs, src_obs)
        np.copyto(dst_mask, src_mask)
        times.append(time.perf_counter() - start)
    return statistics.median(times) / num_envs


def self_play_agent_steps_per_second(num_games, calls, seed=0, rounds=5):
    batch = SelfPlayBatch(num_games, copy=False)
    state = batch.reset(seed=seed)
    rng = np.random.default_rng(seed)
    rates = []
    for _ in range(rounds):
        elapsed = 0.0
        for _ in range(calls):
            actions = random_legal(state.legal_action_mask, rng)
            start = time.perf_counter()
            state = batch.step(actions)
            elapsed += time.perf_counter() - start
        rates.append(num_games * calls / elapsed)
    return statistics.median(rates)


def verdict(met: bool) -> str:
    """How a figure stands against its target, a miss in capitals so it can't be overlooked."""
    return "met" if met else "MISSED"


class _HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """The docstring as written, and every option's default."""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=_HelpFormatter)
    parser.add_argument("--calls", type=int, default=8, help="timed batched calls per round (5 rounds a figure)")
    parser.add_argument("--quick", action="store_true", help="fewer calls, for a smoke run")
    args = parser.parse_args()
    calls = 2 if args.quick else args.calls
    cores = os.cpu_count()

    vec = vector_steps_per_second(256, 1, calls)
    single = single_steps_per_second(calls * 50)
    print(f"B1  VectorEnv 256 games, 1 thread, greedy: {vec:,.0f} env-steps/s")
    print(
        f"    SingleAgentEnv, 3 GreedyAgents:       {single:,.0f} env-steps/s   ratio {vec / single:.1f}"
        f" (target >= 20: {verdict(vec / single >= 20)})"
    )

    for observation, size in (("full", 40000), ("compact", 4888)):
        per_step = 1.0 / vector_steps_per_second(256, 1, calls, observation=observation)
        floor = copy_floor(256, size)
        print(
            f"B2  {observation:7s}: {per_step * 1e6:6.1f} us per env-step, floor {floor * 1e6:5.2f} us"
            f" (copy {size + 36400} bytes), ratio {per_step / floor:.1f}"
            + (f" (target <= 3: {verdict(per_step / floor <= 3)})" if observation == "full" else "")
        )
    per_step = 1.0 / vector_steps_per_second(256, 1, calls, opponents="random")
    print(f"    full, random opponents: {per_step * 1e6:6.1f} us per env-step")

    base = None
    for threads in (1, 2, 4, 8):
        rate = vector_steps_per_second(1024, threads, max(2, calls // 2))
        base = base or rate
        print(f"B3  1024 games, {threads} threads: {rate:,.0f} env-steps/s, speedup {rate / base:.2f} (cores: {cores})")

    rate = self_play_agent_steps_per_second(256, calls)
    print(f"B4  self-play, 256 games, 1 thread: {rate:,.0f} agent-steps/s (mask included)")
    base, big = rss_of_fresh_process(0), rss_of_fresh_process(4096)
    outputs_mb = 4096 * (40000 + 36400) / 2**20
    print(
        f"    peak RSS {big:,.0f} MB with 4096 games, {base:,.0f} MB with the package imported only;"
        f" output arrays {outputs_mb:,.0f} MB; the rest {big - base - outputs_mb:+,.1f} MB"
        f" (the games' own state: {GAME_STATE_BYTES} bytes each, {4096 * GAME_STATE_BYTES / 2**20:.1f} MB)"
    )


def rss_of_fresh_process(num_games):
    """Peak RSS in MB of a new interpreter that imports the package and, for num_games > 0,
    plays a few self-play steps with that many games."""
    code = f"""
import numpy as np
from tessly_rl import SelfPlayBatch
if {num_games}:
    batch = SelfPlayBatch({num_games}, copy=False)
    state = batch.reset(seed=1)
    for _ in range(3):
        state = batch.step(state.legal_action_mask.argmax(axis=1))
# VmHWM starts afresh with the new program; ru_maxrss would carry the parent's peak.
print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1]) / 1024


if __name__ == "__main__":
    main()
