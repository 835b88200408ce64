"""What the first GameBatch costs in a process that already made a PyTessly.

Both extension modules use one engine library, so the engine's process-wide tables (the
action table above all) are built by the first PyTessly and only read by the first
GameBatch. Each run is a fresh interpreter that imports both modules, makes a PyTessly,
then times GameBatch(1) and reads the resident set before and after it. Also prints the
bytes of the package's native files.

Run: python bench/bench_engine_load.py [--runs N]
"""

import argparse
import statistics
import subprocess
import sys
from pathlib import Path

PROBE = r"""
import time
from tessly_rl._batch import GameBatch
from tessly_rl._tessly import PyTessly

def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")

game = PyTessly()
before = rss_kib()
start = time.perf_counter()
batch = GameBatch(1)
elapsed = time.perf_counter() - start
print(elapsed, rss_kib() - before)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()

    times, growths = [], []
    for _ in range(args.runs):
        out = subprocess.run([sys.executable, "-c", PROBE], check=True, capture_output=True, text=True).stdout
        seconds, kib = out.split()
        times.append(float(seconds))
        growths.append(int(kib))
    print(f"first GameBatch(1) after PyTessly(), median of {args.runs} fresh processes:")
    print(f"  time {statistics.median(times) * 1e3:.2f} ms (min {min(times) * 1e3:.2f}, max {max(times) * 1e3:.2f})")
    print(f"  RSS growth {statistics.median(growths) / 1024:.2f} MiB (min {min(growths) / 1024:.2f})")

    import tessly_rl

    package = Path(tessly_rl.__file__).parent
    native = sorted(p for p in package.iterdir() if ".so" in p.name)
    for path in native:
        print(f"  {path.name}: {path.stat().st_size:,} bytes")
    print(f"  native files together: {sum(p.stat().st_size for p in native):,} bytes")


if __name__ == "__main__":
    main()
