"""Steps/s of the two batched loops whose games restart in the step that ends them:
VectorEnv with autoreset_mode SAME_STEP (native greedy opponents) and SelfPlayBatch, each
at 256 games on 1 thread, full observations, copy=True, driven by random legal actions
whose choice is not timed. Each figure is the median over the rounds of env-steps/s
(VectorEnv) or agent-steps/s (SelfPlayBatch).

With --against PYTHON, the same loops also run in a worker process on that interpreter
(another build of the package, say the one before a change), its rounds interleaved with
this one's, so that both builds see the same machine; the ratios are medians of the
per-round ratios.

Run: python bench/bench_autoreset.py [--calls N] [--rounds R] [--against PYTHON]
"""

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

from bench_batch import SelfPlayRun, VectorRun, load

NAMES = ("VectorEnv SAME_STEP", "SelfPlayBatch")


def make_runs():
    return [VectorRun(256, autoreset_mode="SameStep"), SelfPlayRun(256)]


def worker(calls):
    """Times one round of every loop per line read, printing the rates as JSON."""
    runs = make_runs()
    for _ in sys.stdin:
        print(json.dumps([run.round(calls)[0] for run in runs]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=40, help="timed steps per round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--against", help="another interpreter whose build runs interleaved")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.calls)
        return
    other = None
    if args.against:
        script = str(Path(__file__).resolve())
        other = subprocess.Popen(
            [args.against, script, "--worker", "--calls", str(args.calls)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=Path(script).parent,
        )
    runs = make_runs()
    mine, theirs = [], []
    for _ in range(args.rounds):
        mine.append([run.round(args.calls)[0] for run in runs])
        if other is not None:
            other.stdin.write("round\n")
            other.stdin.flush()
            theirs.append(json.loads(other.stdout.readline()))
    if other is not None:
        other.stdin.close()
        other.wait(timeout=60)
    print(f"256 games, 1 thread, {args.rounds} rounds of {args.calls} steps ({load()})")
    for k, name in enumerate(NAMES):
        line = f"{name:22s} {statistics.median(r[k] for r in mine):10,.0f} steps/s"
        if theirs:
            ratio = statistics.median(a[k] / b[k] for a, b in zip(mine, theirs))
            line += f"   against {statistics.median(r[k] for r in theirs):10,.0f}: ratio {ratio:.3f}"
        print(line)


if __name__ == "__main__":
    main()
