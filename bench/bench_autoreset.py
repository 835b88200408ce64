"""Steps/s of the two batched loops whose games restart in the step that ends them, in one
run: VectorEnv with autoreset_mode SAME_STEP (native greedy opponents) and SelfPlayBatch,
each at 256 games on 1 thread, full observations, copy=True, driven by random legal
actions whose choice is not timed. Rounds are interleaved; each figure is the median over
the rounds of env-steps/s (VectorEnv) or agent-steps/s (SelfPlayBatch).

Run: python bench/bench_autoreset.py [--calls N] [--rounds R]
"""

import argparse
import statistics

from bench_batch import SelfPlayRun, VectorRun, load


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=40, help="timed steps per round")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    runs = {
        "VectorEnv SAME_STEP": VectorRun(256, autoreset_mode="SameStep"),
        "SelfPlayBatch": SelfPlayRun(256),
    }
    rates = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            rates[name].append(run.round(args.calls)[0])
    print(f"256 games, 1 thread, {args.rounds} rounds of {args.calls} steps ({load()})")
    for name, values in rates.items():
        print(f"{name:22s} {statistics.median(values):10,.0f} steps/s (median)")


if __name__ == "__main__":
    main()
