"""The native search agents' strength and speed, in one run.

S1  lookahead vs three greedy: mean rank value (the "rank" reward mode: 1 first, 0 last)
    with its standard error, over LOOKAHEAD_MATCHES matches (they are quick), the tested
    seat rotating through the four seats. Target: at least 0.58.
S2  mcts (default budget) vs three lookahead, over MATCHES matches. Target: above 0.55.
S3  mcts (default budget) vs three greedy.
S4  lookahead moves/s on one core (256 games against greedy, one thread). Target: at
    least 6,100 (100 x the 61 moves/s of a plain-Python lookahead).
S5  mcts simulations/s and time per move at the default budget, on one core: from the
    strength matches of S2 (each process one thread), and from one process alone.
S6  for the table: greedy vs three lookahead, and mcts at a small budget (SMALL
    simulations) vs three lookahead and vs three greedy.

The last lines are the README's table, in Markdown.

Every match is seeded: the tested agent's seat and the chunk of matches name the seed of
the chunk's games, so a run plays the same matches however many processes share them
(PROCESSES worker processes, each single-threaded).

Run: python bench/bench_search.py [--matches 400] [--lookahead-matches 2000]
     [--processes 8] [--simulations N] [--small 200] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402

from tessly_rl import VectorEnv, _batch  # noqa: E402

NUM_SEATS = 4
CHUNK = 10  # matches per task and seat


def play_chunk(task: tuple[str, dict[str, int], str, int, int, int]) -> dict[str, float]:
    """Matches start..stop-1 whose tested seat is `seat`: the tested agent's rank values,
    and the time its choices took."""
    agent, budget, opponent, seat, start, stop = task
    n = stop - start
    env = VectorEnv(n, opponents=opponent, seat=seat, threads=1, autoreset_mode=AutoresetMode.DISABLED, copy=False)
    env.reset(seed=start * NUM_SEATS + seat)
    values = np.zeros(n)
    ended = np.zeros(n, bool)
    seconds, moves, searched = 0.0, 0, 0
    while not ended.all():
        masks = env.action_masks()
        began = time.perf_counter()
        actions = env.teacher_actions(agent, **budget)
        seconds += time.perf_counter() - began
        live = actions >= 0
        moves += int(live.sum())
        searched += int((masks[live].sum(axis=1) > 1).sum())
        actions[~live] = 0
        _, rewards, terminated, _, infos = env.step(actions)
        if infos["illegal_action"][terminated].any():
            raise RuntimeError(f"{agent} played an illegal action")
        values[terminated & ~ended] = rewards[terminated & ~ended]
        ended |= terminated
    return {
        "sum": float(values.sum()),
        "squares": float((values**2).sum()),
        "matches": n,
        "seconds": seconds,
        "moves": moves,
        "searched": searched,
    }


def strength(agent: str, budget: dict[str, int], opponent: str, matches: int, processes: int) -> dict[str, float]:
    """The tested agent's mean rank value over `matches` matches against three `opponent`s
    (seat rotating), with its standard error and the time per move of its choices."""
    per_seat = math.ceil(matches / NUM_SEATS)
    tasks = [
        (agent, budget, opponent, seat, start, min(start + CHUNK, per_seat))
        for seat in range(NUM_SEATS)
        for start in range(0, per_seat, CHUNK)
    ]
    began = time.perf_counter()
    with ProcessPoolExecutor(processes) as pool:
        parts = list(pool.map(play_chunk, tasks))
    wall = time.perf_counter() - began
    total = {key: sum(part[key] for part in parts) for key in parts[0]}
    n = total["matches"]
    mean = total["sum"] / n
    se = math.sqrt(max(0.0, total["squares"] / n - mean * mean) / (n - 1))
    return {
        "matches": n,
        "mean_rank": mean,
        "stderr": se,
        "ms_per_move": 1000.0 * total["seconds"] / total["moves"],
        "simulations_per_second": budget.get("simulations", 0) * total["searched"] / total["seconds"],
        "wall_seconds": wall,
    }


def lookahead_moves_per_second(seed: int, games: int = 256, rounds: int = 5) -> float:
    """Lookahead choices per second on one thread over whole matches against greedy: the
    median over rounds of moves chosen / time in teacher_actions."""
    rates = []
    for r in range(rounds):
        env = VectorEnv(games, opponents="greedy", threads=1, autoreset_mode=AutoresetMode.DISABLED, copy=False)
        env.reset(seed=seed + r)
        ended = np.zeros(games, bool)
        seconds, moves = 0.0, 0
        while not ended.all():
            began = time.perf_counter()
            actions = env.teacher_actions("lookahead")
            seconds += time.perf_counter() - began
            moves += int((actions >= 0).sum())
            actions[actions < 0] = 0
            ended |= env.step(actions)[2]
        rates.append(moves / seconds)
    return float(np.median(rates))


def write_json(path: str, data: object) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("w", dir=directory, delete=False, suffix=".tmp") as f:
        json.dump(data, f, indent=2)
    os.replace(f.name, path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--matches", type=int, default=400)
    parser.add_argument("--lookahead-matches", type=int, default=2000)
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--simulations", type=int, default=_batch.DEFAULT_SIMULATIONS)
    parser.add_argument("--small", type=int, default=200, help="the small budget of S6")
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args()
    mcts = {"simulations": args.simulations}
    results: dict[str, object] = {"matches": args.matches, "processes": args.processes, "simulations": args.simulations}

    rate = lookahead_moves_per_second(0)
    results["lookahead_moves_per_second"] = rate
    print(f"S4 lookahead: {rate:,.0f} moves/s on one core (target >= 6,100)", flush=True)

    alone = strength("mcts", mcts, "lookahead", NUM_SEATS, 1)
    results["mcts_alone"] = alone
    print(
        f"S5 mcts ({args.simulations} simulations), one process alone: {alone['ms_per_move']:.1f} ms a move, "
        f"{alone['simulations_per_second']:,.0f} simulations/s",
        flush=True,
    )

    small = {"simulations": args.small}
    runs = (
        ("S1", "lookahead", {}, "greedy", args.lookahead_matches, ">= 0.58"),
        ("S2", "mcts", mcts, "lookahead", args.matches, "> 0.55"),
        ("S3", "mcts", mcts, "greedy", args.matches, None),
        ("S6", "greedy", {}, "lookahead", args.lookahead_matches, None),
        ("S6", "mcts", small, "lookahead", args.matches, None),
        ("S6", "mcts", small, "greedy", args.matches, None),
    )
    table: dict[tuple[str, int], dict[str, dict[str, float]]] = {}
    for key, agent, budget, opponent, matches, target in runs:
        figures = strength(agent, budget, opponent, matches, args.processes)
        table.setdefault((agent, budget.get("simulations", 0)), {})[opponent] = figures
        results[f"{agent}{budget.get('simulations', '')}_vs_{opponent}"] = figures
        line = (
            f"{key} {agent} {budget or ''} vs three {opponent}: {figures['mean_rank']:.3f} +- {figures['stderr']:.3f} "
            f"over {figures['matches']} matches"
        )
        if target:
            line += f" (target {target})"
        line += f"; {figures['ms_per_move']:.2f} ms a move"
        if budget:
            line += f", {figures['simulations_per_second']:,.0f} simulations/s"
        print(f"{line}; {figures['wall_seconds']:.0f} s on {args.processes} processes", flush=True)

    # Time per move: the mean of the agent's runs, each process on one thread.
    print("\n| Agent | Budget | Time per move | Mean rank vs 3 greedy | Mean rank vs 3 lookahead |")
    print("|---|---|---|---|---|")
    for (agent, simulations), rows in table.items():
        cells = []
        for opponent in ("greedy", "lookahead"):
            f = rows.get(opponent)
            cells.append("0.5 (itself)" if f is None else f"{f['mean_rank']:.3f} ± {f['stderr']:.3f} ({f['matches']})")
        time = sum(f["ms_per_move"] for f in rows.values()) / len(rows)
        budget_text = f"{simulations:,} simulations" if simulations else ("one ply" if agent == "lookahead" else "-")
        print(f"| {agent} | {budget_text} | {time:.3g} ms | {cells[0]} | {cells[1]} |")
    if args.json:
        write_json(args.json, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
