"""The trainer's throughput, in one run (needs the train extra).

T1  env-steps/s: the learner's positions stepped per second of training (all games, every
    opponent's moves and the teacher's labels included), and learner steps/s: positions
    trained on per second (updates x batch size).
T2  the time split between env (stepping and labelling), forward (the network, acting and
    training), distribution (the masked distribution over the legal actions) and backward
    (backward pass and optimiser step).
T3  the numpy forward pass of the shipped agent at batch 1, median ms per move on one core.

Run: python bench/bench_train.py [--seconds S] [--threads T] [--games N]
"""

import argparse
import statistics
import tempfile
import time

import numpy as np

from tessly_rl import Observation, PyTessly
from tessly_rl.agents.learned import observation_inputs, shipped_weights
from tessly_rl.training.trainer import TrainConfig, Trainer


def numpy_move_ms(repeats=200):
    net = shipped_weights()
    game = PyTessly()
    obs = Observation.of(game, game.agent_selection)
    board, constants = observation_inputs(obs)
    mask = obs.action_mask.view(np.bool_)[None]
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        net.act(board, constants, mask)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--games", type=int, default=256)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as out:
        config = TrainConfig(
            minutes=args.seconds / 60,
            games=args.games,
            threads=args.threads,
            out=out,
            eval_minutes=1e9,
            eval_matches=4,
            final_eval_matches=4,
            rating_matches=0,  # the throughput of training alone: no rated evaluations
            progress=False,
        )
        trainer = Trainer(config)
        start = time.perf_counter()
        trainer.run()
        wall = time.perf_counter() - start - trainer.timings.evaluation
    t = trainer.timings
    steps = trainer.samples
    learned = trainer.updates * config.batch_size
    print(f"trainer, {args.games} games, {args.threads} threads, {wall:.0f} s of training, teacher {trainer.teacher}:")
    print(f"T1  env-steps/s {steps / wall:,.0f}   learner steps/s {learned / wall:,.0f}  ({trainer.updates} updates)")
    parts = {"env": t.env, "forward": t.forward, "distribution": t.distribution, "backward": t.backward}
    other = wall - sum(parts.values())
    split = "  ".join(f"{k} {v:.1f} s ({100 * v / wall:.0f}%)" for k, v in parts.items())
    print(f"T2  {split}  other {other:.1f} s ({100 * other / wall:.0f}%)")
    print(f"T3  numpy forward of the shipped agent, batch 1: {numpy_move_ms():.2f} ms per move (median)")


if __name__ == "__main__":
    main()
