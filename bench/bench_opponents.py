"""Network opponents at batch speed: `VectorEnv(opponents="learned")` and `SelfPlayBatch`
with the shipped network at three seats, --games games, learner moves drawn at random
from the legal lists (not timed apart: they are a few microseconds a game).

O1  env-steps/s of each path: "old" (numpy on one thread: the path before torch and
    threads), and the current one (the backend
    "auto" picks, with --backend to force one) on each of --threads threads. The
    variants are interleaved within each round; medians over --rounds rounds.
O2  the ceiling the arithmetic sets: the network's FLOP a position, the positions the
    opponents evaluate per env-step (counted in the run, resets left out), and the
    float32 rate of the network's widest layer alone on the same threads (torch where
    installed, else numpy), so env-steps/s can be no more than rate / (FLOP a position x
    positions an env-step).

The games go on from round to round (5 rounds of 5 env-steps cover a whole match and the
start of the next), so the figures over the run hold every phase of a match, the ends
where the opponents play on alone included. Run: python bench/bench_opponents.py
[--games 256] [--threads 1 4] [--rounds 5] [--steps 5] [--backend auto]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from tessly_rl import SelfPlayBatch, VectorEnv
from tessly_rl.agents.learned import PolicyAgent
from tessly_rl.facts import BOARD_PLANES, BOARD_SIZE, NUM_CONSTANTS
from tessly_rl.network import NumpyNet, shipped_weights, torch_threads


def flop_per_position(net: NumpyNet) -> int:
    """Multiply-adds (two FLOP each) of one position's forward pass: the convolutions, the
    policy head, the constants' map and the value head."""
    cells = BOARD_SIZE * BOARD_SIZE
    width, layers = net.hyper["conv_channels"], net.hyper["conv_layers"]
    hiddens, outputs = net.hyper["value_hiddens"], net.hyper["value_outputs"]
    convs = cells * width * 9 * (BOARD_PLANES + (layers - 1) * width)
    head = cells * width * 91
    rest = NUM_CONSTANTS * width + 2 * width * hiddens + hiddens * outputs
    return 2 * (convs + head + rest)


class Counted:
    """A network whose forward passes count the positions they evaluate."""

    def __init__(self, net: NumpyNet) -> None:
        self.net, self.positions = net, 0
        forward = net.forward

        def counted(board: np.ndarray, constants: np.ndarray, threads: int | None = None) -> Any:
            self.positions += board.shape[0]
            return forward(board, constants, threads)

        net.forward = counted  # type: ignore[method-assign]


def random_from_lists(rng: np.random.Generator, actions: np.ndarray, counts: np.ndarray) -> np.ndarray:
    slots = (rng.random(counts.shape[0]) * np.maximum(counts, 1)).astype(np.int64)
    return np.where(counts > 0, actions[np.arange(counts.shape[0]), slots], 0)


def stepper(
    kind: str, games: int, opponent: Any, threads: int, steps: int, counter: Counted
) -> Callable[[], tuple[int, float]]:
    """A round of `steps` env-steps, on from where the last round left the games (from a
    seeded reset at the first): (env-steps, seconds)."""
    if kind == "vector":
        env: Any = VectorEnv(
            games, opponents=opponent, observation="compact", copy=False, legal_actions="list", threads=threads
        )
    else:
        env = SelfPlayBatch(
            games,
            opponents=dict.fromkeys((1, 2, 3), opponent),
            observation="compact",
            copy=False,
            legal_actions="list",
            threads=threads,
        )
    rng = np.random.default_rng(7)

    def lists(state: Any) -> tuple[np.ndarray, np.ndarray]:
        if kind == "vector":
            found: tuple[np.ndarray, np.ndarray] = env.legal_action_lists()
            return found
        return state.legal_actions, state.legal_counts

    state: list[Any] = []

    def round_() -> tuple[int, float]:
        if not state:
            state.append(env.reset(seed=7))
        counter.positions = 0
        start = time.perf_counter()
        for _ in range(steps):
            state[0] = env.step(random_from_lists(rng, *lists(state[0])))
        return games * steps, time.perf_counter() - start

    return round_


def arithmetic_rate(threads: int, backend: str) -> float:
    """FLOP/s of the network's widest layer alone on `threads` threads: in torch, a 3 x 3
    convolution of 64 channels over 16 boards a thread (its best batch); in numpy, the
    same layer's product for 8 boards, (3200 x 576) by (576 x 64)."""
    times = []
    if backend == "torch":
        with torch_threads(threads) as torch, torch.inference_mode():
            x, w = torch.randn(16 * threads, 64, BOARD_SIZE, BOARD_SIZE), torch.randn(64, 64, 3, 3)
            flop = 2 * x.shape[0] * BOARD_SIZE * BOARD_SIZE * 64 * 9 * 64
            for _ in range(25):
                start = time.perf_counter()
                torch.nn.functional.conv2d(x, w, padding=1)
                times.append(time.perf_counter() - start)
    else:
        from tessly_rl.network import _blas_threads

        rng = np.random.default_rng(0)
        a, b = rng.random((3200, 576), np.float32), rng.random((576, 64), np.float32)
        flop = 2 * 3200 * 576 * 64
        with _blas_threads(threads):
            for _ in range(25):
                start = time.perf_counter()
                a @ b
                times.append(time.perf_counter() - start)
    return flop / statistics.median(times[5:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--games", type=int, default=256)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=5, help="env-steps per round and variant")
    parser.add_argument("--backend", default="auto")
    parser.add_argument("--envs", nargs="+", default=["vector", "selfplay"])
    args = parser.parse_args()
    shipped = shipped_weights()
    old = Counted(NumpyNet(shipped.arrays(), backend="numpy"))
    new = Counted(NumpyNet(shipped.arrays(), backend=args.backend))
    print(
        f"{os.cpu_count()} CPUs, affinity {sorted(os.sched_getaffinity(0))}; new backend {new.net.backend}; "
        f"{args.games} games, {args.steps} env-steps a round, {args.rounds} rounds, medians",
        flush=True,
    )
    flop = flop_per_position(shipped)
    for kind in args.envs:
        old_agent = PolicyAgent(old.net, "learned")
        variants = {"old numpy 1t": (old, stepper(kind, args.games, old_agent, 1, args.steps, old))}
        new_agent = PolicyAgent(new.net, "learned")
        for threads in args.threads:
            variants[f"new {new.net.backend} {threads}t"] = (
                new,
                stepper(kind, args.games, new_agent, threads, args.steps, new),
            )
        rates: dict[str, list[float]] = {name: [] for name in variants}
        totals = {name: [0, 0.0, 0] for name in variants}  # env-steps, seconds, positions
        for _ in range(args.rounds):
            for name, (counter, run) in variants.items():
                steps, seconds = run()
                rates[name].append(steps / seconds)
                totals[name] = [totals[name][0] + steps, totals[name][1] + seconds, totals[name][2] + counter.positions]
        whole = {name: steps / seconds for name, (steps, seconds, _) in totals.items()}
        for name in variants:
            print(
                f"O1 {kind:8s} {name:16s} {whole[name]:9.0f} env-steps/s over the run"
                f" ({whole[name] / whole['old numpy 1t']:5.2f}x old); median of the rounds"
                f" {statistics.median(rates[name]):9.0f};"
                f" {totals[name][2] / totals[name][0]:.2f} positions an env-step",
                flush=True,
            )
        per_step = totals["old numpy 1t"][2] / totals["old numpy 1t"][0]
        for threads in args.threads:
            ceiling = arithmetic_rate(threads, new.net.backend)
            print(
                f"O2 {kind:8s} {threads} threads: {flop / 1e6:.1f} MFLOP a position x {per_step:.2f} positions an"
                f" env-step; its widest layer alone runs {ceiling / 1e9:.0f} GFLOP/s, so at most"
                f" {ceiling / (flop * per_step):.0f} env-steps/s",
                flush=True,
            )


if __name__ == "__main__":
    main()
