"""Figures of the batched guided search.

    python bench/bench_guided.py throughput [--games 256] [--threads 1,4,8] [--simulations 16]
    python bench/bench_guided.py memory [--games 1024] [--simulations 64]
    python bench/bench_guided.py timing [--positions 40] [--agents mcts,guided:32]
    python bench/bench_guided.py strength --hero guided:16 --villain mcts:100 [--matches 400] [--workers 4]

throughput: leaf evaluations per second with the shipped network (the search's tree work
and the network's rows on the same number of threads), the share of wall time
spent outside the evaluator, and the histogram of the batch sizes the evaluator saw.
memory: the peak RSS of one process searching `--games` trees (judged by a cheap
evaluator; the trees' storage does not depend on the evaluator). timing: median time per
move of each of --agents (taking turns at each position of random matches) and its ratio
to the first's, to set a guided budget of equal time. strength: the hero in one seat against three
copies of the villain, rotated over the four seats, its mean rank value with a standard
error (distinct seeds per match, so every match is a different game).
"""

from __future__ import annotations

import argparse
import multiprocessing
import resource
import time

import numpy as np

from tessly_rl import PyTessly
from tessly_rl.agents.registry import make_agent
from tessly_rl.facts import REWARD_MODES
from tessly_rl.matches.tournament import play_seeded_match
from tessly_rl.observation import Observation
from tessly_rl.search import GuidedSearch, LeafBatch, NetworkEvaluator


def random_positions(count: int, seed: int = 0) -> list[PyTessly]:
    rng = np.random.default_rng(seed)
    out: list[PyTessly] = []
    while len(out) < count:
        game = PyTessly()
        stop = int(rng.integers(4, 60))
        for _ in range(stop):
            while not game.is_over and game.terminations[game.agent_selection]:
                game.step(None)
            if game.is_over:
                break
            legal = Observation(game.observe(game.agent_selection)).legal_actions()
            game.step(int(rng.choice(legal)))
        if not game.is_over and not game.terminations[game.agent_selection]:
            out.append(game)
    return out


def played_batch(games: int, seed: int = 0) -> list[bytes]:
    return [game.to_bytes() for game in random_positions(games, seed)]


def throughput(args: argparse.Namespace) -> None:
    roots = played_batch(args.games)
    for threads in [int(t) for t in args.threads.split(",")]:
        # The tree work and the network's rows both on `threads`.
        evaluator = NetworkEvaluator(threads=threads)
        search = GuidedSearch(args.simulations, threads=threads)
        search.run(roots[:8], evaluator)  # warm up
        out = search.run(roots, evaluator, seed=1)
        leaves = int(out.round_sizes.sum())
        outside = out.seconds - out.evaluator_seconds
        sizes, counts = np.unique(out.round_sizes, return_counts=True)
        histogram = ", ".join(f"{s}x{c}" for s, c in zip(sizes.tolist(), counts.tolist(), strict=True))
        print(
            f"threads {threads}: {leaves / out.seconds:,.0f} leaf evaluations/s over {out.seconds:.2f} s, "
            f"{100 * outside / out.seconds:.1f}% of wall time outside the evaluator; batch sizes {histogram}"
        )


def _uniform(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
    return np.zeros(leaves.legal_actions.shape, np.float32), np.full((leaves.size, 4), 0.5, np.float32)


def memory(args: argparse.Namespace) -> None:
    roots = played_batch(args.games)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = GuidedSearch(args.simulations, threads=4).run(roots, _uniform)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        f"{args.games} trees x {args.simulations} simulations: trees hold {out.tree_bytes / 2**20:.0f} MiB; "
        f"peak RSS {peak / 1024:.0f} MiB (before the search {before / 1024:.0f} MiB)"
    )


def timing(args: argparse.Namespace) -> None:
    positions = random_positions(args.positions, seed=11)
    names = args.agents.split(",")
    agents = {name: make_agent(name, seed=0) for name in names}
    times: dict[str, list[float]] = {name: [] for name in names}
    for agent in agents.values():
        agent(positions[0])
    # The agents take turns at each position, so that a slower spell of the machine
    # falls on all of them.
    for game in positions:
        for name, agent in agents.items():
            start = time.perf_counter()
            agent(game)
            times[name].append(time.perf_counter() - start)
    first = float(np.median(times[names[0]]))
    for name in names:
        median = float(np.median(times[name]))
        print(f"{name}: median {median * 1000:.1f} ms a move, {median / first:.2f}x {names[0]}'s")


def _match(job: tuple[list[str], int, int, int]) -> float:
    names, seed, index, seat = job
    game = play_seeded_match(names, seed, index)
    outcome = game.outcome(REWARD_MODES[REWARD_MODES.index("rank")])
    assert outcome is not None
    return float(outcome[seat])


def strength(args: argparse.Namespace) -> None:
    jobs = []
    for index in range(args.matches):
        seat = index % 4
        names = [args.villain] * 4
        names[seat] = args.hero
        jobs.append((names, args.seed, index, seat))
    start = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(args.workers) as pool:
        values = np.array(pool.map(_match, jobs, chunksize=1))
    se = values.std(ddof=1) / np.sqrt(values.size)
    print(
        f"{args.hero} against three {args.villain}: mean rank value {values.mean():.3f} +- {se:.3f} "
        f"over {values.size} seat-balanced matches ({time.perf_counter() - start:.0f} s, {args.workers} workers)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("throughput")
    p.add_argument("--games", type=int, default=256)
    p.add_argument("--threads", default="1,4,8")
    p.add_argument("--simulations", type=int, default=16)
    p = sub.add_parser("memory")
    p.add_argument("--games", type=int, default=1024)
    p.add_argument("--simulations", type=int, default=64)
    p = sub.add_parser("timing")
    p.add_argument("--positions", type=int, default=40)
    p.add_argument("--agents", default="mcts,guided:32", help="comma-separated agent names, timed in turn")
    p = sub.add_parser("strength")
    p.add_argument("--hero", required=True)
    p.add_argument("--villain", required=True)
    p.add_argument("--matches", type=int, default=400)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    {"throughput": throughput, "memory": memory, "timing": timing, "strength": strength}[args.command](args)


if __name__ == "__main__":
    main()
