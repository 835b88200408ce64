"""The trainer's throughput, in one run (needs the train extra).

T1  env-steps/s: the learner's positions stepped per second of training (all games, every
    opponent's moves and the teacher's labels included), and learner steps/s: positions
    trained on per second (updates x batch size).
T2  the time split between env (stepping and labelling), forward (the network, acting and
    training), distribution (the masked distribution over the legal actions) and backward
    (backward pass and optimiser step).
T3  the forward pass of the shipped agent at batch 1, median ms per move on one thread, in
    numpy and in torch (where installed).
T4  learner samples per second of update time: positions trained on over the time of the
    updates alone (forward, distribution, backward), which --bf16 (the trainer's option)
    changes, where T1's learner steps/s also follow how fast the games give positions.

Run: python bench/bench_train.py [--seconds S] [--threads T] [--games N] [--bf16 on|off|auto]
"""

import argparse
import statistics
import tempfile
import time

import numpy as np

from tessly_rl import Observation, PyTessly
from tessly_rl._argtypes import switch
from tessly_rl.agents.learned import NumpyNet, observation_inputs, shipped_weights
from tessly_rl.network import check_backend
from tessly_rl.training.trainer import TrainConfig, Trainer


def move_ms(backend, repeats=200):
    net = NumpyNet(shipped_weights().arrays(), backend=backend)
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
    parser.add_argument("--bf16", type=switch, nargs="?", const=True, default=None, help="on, off or auto")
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
            bf16=args.bf16,
        )
        trainer = Trainer(config)
        start = time.perf_counter()
        trainer.run()
        wall = time.perf_counter() - start - trainer.timings.evaluation
    t = trainer.timings
    steps = trainer.samples
    learned = trainer.updates * config.batch_size
    print(
        f"trainer, {args.games} games, {args.threads} threads, {wall:.0f} s of training, teacher {trainer.teacher},"
        f" bf16 {trainer.bf16}:"
    )
    print(f"T1  env-steps/s {steps / wall:,.0f}   learner steps/s {learned / wall:,.0f}  ({trainer.updates} updates)")
    parts = {"env": t.env, "forward": t.forward, "distribution": t.distribution, "backward": t.backward}
    other = wall - sum(parts.values())
    split = "  ".join(f"{k} {v:.1f} s ({100 * v / wall:.0f}%)" for k, v in parts.items())
    print(f"T2  {split}  other {other:.1f} s ({100 * other / wall:.0f}%)")
    moves = "  ".join(
        f"{b} {move_ms(b):.2f} ms" for b in ("numpy", "torch") if check_backend("auto") == "torch" or b == "numpy"
    )
    print(f"T3  forward of the shipped agent, batch 1, per move (median): {moves}")
    update = t.forward + t.distribution + t.backward
    print(f"T4  learner samples per second of update time {learned / update:,.0f} ({update:.1f} s of updates)")


if __name__ == "__main__":
    main()
