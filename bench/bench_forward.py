"""Time of the forward pass of the shipped "learned" network, in each backend.

F1  one move at batch 1 (forward and choice among the legal actions): median over the
    positions of a greedy match, on --threads threads (default 1).
F2  the forward pass per position at batch --batch (default 64).

Each of --backends (numpy, and torch where installed, by default) in turn, interleaved
over --repeats rounds. Run: python bench/bench_forward.py [--threads T] [--batch B]
[--repeats R] [--backends numpy torch]
"""

import argparse
import statistics
import time

import numpy as np

from tessly_rl import Observation, PyTessly, make_agent
from tessly_rl.agents.learned import NumpyNet, observation_inputs, shipped_weights
from tessly_rl.network import check_backend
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
    parser.add_argument("--backends", nargs="+", default=["numpy", check_backend("auto")])
    args = parser.parse_args()
    arrays = shipped_weights().arrays()
    nets = {backend: NumpyNet(arrays, args.threads, backend) for backend in dict.fromkeys(args.backends)}
    found = positions()
    rows = [found[i % len(found)] for i in range(args.batch)]
    board = np.concatenate([r[0] for r in rows])
    constants = np.concatenate([r[1] for r in rows])
    times = {backend: [] for backend in nets}
    batch_times = {backend: [] for backend in nets}
    for _ in range(args.repeats):
        for backend, net in nets.items():
            for one_board, one_constants, mask in found:
                start = time.perf_counter()
                net.act(one_board, one_constants, mask)
                times[backend].append(time.perf_counter() - start)
            start = time.perf_counter()
            net.forward(board, constants)
            batch_times[backend].append(time.perf_counter() - start)
    for backend in nets:
        print(
            f"F1  {backend:5s} {statistics.median(times[backend]) * 1000:.2f} ms per move "
            f"(median of {len(times[backend])}, batch 1, {args.threads} threads)"
        )
        per = statistics.median(batch_times[backend]) * 1000 / args.batch
        print(f"F2  {backend:5s} {per:.3f} ms per position (batch {args.batch}, {args.threads} threads)")


if __name__ == "__main__":
    main()
