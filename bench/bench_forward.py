"""Time of the numpy forward pass of the shipped "learned" network.

F1  one move at batch 1 (forward and choice among the legal actions): median over the
    positions of a greedy match, with --threads BLAS threads (default 1).
F2  the forward pass per position at batch --batch (default 64).

Run: python bench/bench_forward.py [--threads T] [--batch B] [--repeats R]
"""

import argparse
import statistics
import time

import numpy as np

from tessly_rl import Observation, PyTessly, make_agent
from tessly_rl.agents.learned import NumpyNet, observation_inputs, shipped_weights
from tessly_rl.turns import pass_done_seats


def positions():
    """The inputs and masks of every position of a greedy match."""
    game = PyTessly()
    agents = [make_agent("greedy", s) for s in range(4)]
    found = []
    while True:
        pass_done_seats(game)
        if game.is_over:
            return found
        obs = Observation.of(game, game.agent_selection)
        found.append((*observation_inputs(obs), obs.action_mask.view(np.bool_)[None]))
        game.step(agents[game.agent_selection](obs))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    shipped = shipped_weights()
    net = NumpyNet({**{f"hyper.{k}": np.array(v) for k, v in shipped.hyper.items()}, **shipped.w}, args.threads)
    found = positions()
    times = []
    for _ in range(args.repeats):
        for board, constants, mask in found:
            start = time.perf_counter()
            net.act(board, constants, mask)
            times.append(time.perf_counter() - start)
    print(
        f"F1  {statistics.median(times) * 1000:.2f} ms per move "
        f"(median of {len(times)}, batch 1, {args.threads} threads)"
    )
    rows = [found[i % len(found)] for i in range(args.batch)]
    board = np.concatenate([r[0] for r in rows])
    constants = np.concatenate([r[1] for r in rows])
    batch_times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        net.forward(board, constants)
        batch_times.append(time.perf_counter() - start)
    per = statistics.median(batch_times) * 1000 / args.batch
    print(f"F2  {per:.3f} ms per position (batch {args.batch}, {args.threads} threads)")


if __name__ == "__main__":
    main()
