"""Time of the forward pass of the shipped "learned" network, in each backend.

F1  one move at batch 1 (forward and choice among the legal actions): median over the
    positions of a greedy match, on --threads threads (default 1).
F2  the forward pass per position at batch --batch (default 64).

Each of --backends in turn, interleaved over --repeats rounds: "numpy" (the package's numpy
forward pass, its convolutions in Winograd's F(2 x 2, 3 x 3)), "im2col" (the numpy forward
pass before it, one product of the nine shifted copies of a layer's input by its kernel,
kept here for comparison) and "torch" where installed. The OpenBLAS kernels numpy runs
(threadpoolctl's "architecture") are printed first: OPENBLAS_CORETYPE, read when numpy
loads, overrides OpenBLAS's own choice. Run: python bench/bench_forward.py [--threads T]
[--batch B] [--repeats R] [--backends numpy im2col torch]
"""

import argparse
import os
import statistics
import time

import numpy as np
from threadpoolctl import threadpool_info

from tessly_rl import Observation, PyTessly, make_agent
from tessly_rl.agents.learned import NumpyNet, observation_inputs, shipped_weights
from tessly_rl.facts import BOARD_SIZE
from tessly_rl.network import check_backend
from tessly_rl.turns import pass_done_seats


def _conv3x3(x, matrix, bias):
    """A 3 x 3 convolution with zero padding of channels-last (B, 400, C) features: the
    nine shifted copies of the padded input side by side, (B * 400, 9 * C) in (ky, kx, c)
    order, times the kernel as a (9 * C, C_out) matrix in the same order."""
    b, cells, c = x.shape
    padded = np.zeros((b, BOARD_SIZE + 2, BOARD_SIZE + 2, c), np.float32)
    padded[:, 1:-1, 1:-1, :] = x.reshape(b, BOARD_SIZE, BOARD_SIZE, c)
    taps = np.empty((b, BOARD_SIZE, BOARD_SIZE, 9, c), np.float32)
    for ky in range(3):
        for kx in range(3):
            taps[:, :, :, 3 * ky + kx, :] = padded[:, ky : ky + BOARD_SIZE, kx : kx + BOARD_SIZE, :]
    return (taps.reshape(b * cells, 9 * c) @ matrix + bias).reshape(b, cells, -1)


class Im2colNet(NumpyNet):
    """The numpy forward pass with the convolutions of `_conv3x3`."""

    def __init__(self, arrays, threads):
        super().__init__(arrays, threads, "numpy")
        self.kernels = {
            name: np.ascontiguousarray(value.transpose(0, 2, 3, 1).reshape(value.shape[0], -1).T)
            for name, value in self.w.items()
            if value.ndim == 4
        }

    def features(self, board, constants):
        w, m = self.w, self.kernels
        n = board.shape[0]
        x = board.reshape(n, BOARD_SIZE * BOARD_SIZE, -1).astype(np.float32)
        flags = constants.astype(np.float32) @ w["constants.weight"].T + w["constants.bias"]
        x = np.maximum(_conv3x3(x, m["stem.weight"], w["stem.bias"]) + flags[:, None, :], 0.0)
        for i in range(self.layers - 1):
            x = np.maximum(x + _conv3x3(x, m[f"blocks.{i}.weight"], w[f"blocks.{i}.bias"]), 0.0)
        return x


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
    default = ["im2col", "numpy"] + (["torch"] if check_backend("auto") == "torch" else [])
    parser.add_argument("--backends", nargs="+", choices=["numpy", "im2col", "torch"], default=default)
    args = parser.parse_args()
    blas = [f"{i['internal_api']} {i['version']} {i.get('architecture', '?')}" for i in threadpool_info()]
    print(f"BLAS: {', '.join(blas)}; OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    arrays = shipped_weights().arrays()
    nets = {
        backend: Im2colNet(arrays, args.threads) if backend == "im2col" else NumpyNet(arrays, args.threads, backend)
        for backend in dict.fromkeys(args.backends)
    }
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
            f"F1  {backend:6s} {statistics.median(times[backend]) * 1000:.3f} ms per move "
            f"(median of {len(times[backend])}, batch 1, {args.threads} threads)"
        )
        per = statistics.median(batch_times[backend]) * 1000 / args.batch
        print(f"F2  {backend:6s} {per:.3f} ms per position (batch {args.batch}, {args.threads} threads)")


if __name__ == "__main__":
    main()
