"""Python-level timings of the installed extension module.

Measures, over a fixed set of positions taken from seeded random playouts:
  * the median time of PyTessly.observe() for the seat to move,
  * the median time of PyTessly.step() with a legal action,
  * a floor for observe(): creating six bytes objects of the observation's sizes by
    slicing one prebuilt buffer, and the ratio observe() / floor (target: at most 3),
and the number of complete random matches per second played through the Python API
(observe the mover, choose uniformly among the mask's legal indices, step).

Run: python bench/bench_python.py [--positions N] [--matches N]
"""

import argparse
import statistics
import time
import timeit

import numpy as np

from tessly_rl._tessly import PyTessly
from tessly_rl.turns import pass_done_seats

SIZES = (1600, 1600, 1600, 84, 4, 36400)


def legal(game, agent):
    return np.flatnonzero(np.frombuffer(game.observe(agent).action_mask, dtype=np.uint8))


def positions(count, seed=2024):
    """count positions, each with a live seat to move and a legal action for it."""
    rng = np.random.default_rng(seed)
    found = []
    while len(found) < count:
        game = PyTessly()
        stop = int(rng.integers(0, 70))
        while True:
            pass_done_seats(game)
            if game.is_over or game.ply >= stop:
                break
            game.step(int(rng.choice(legal(game, game.agent_selection))))
        mover = game.agent_selection
        moves = legal(game, mover)
        if moves.size:
            found.append((game, mover, int(rng.choice(moves))))
    return found


def per_call(stmt, number, repeat=5):
    """Median seconds per call of stmt over repeat runs of number calls."""
    return statistics.median(t / number for t in timeit.repeat(stmt, number=number, repeat=repeat))


def time_step(games, number):
    medians = []
    for game, _, action in games:
        runs = []
        for _ in range(5):
            copies = [game.copy() for _ in range(number)]
            start = time.perf_counter()
            for c in copies:
                c.step(action)
            runs.append((time.perf_counter() - start) / number)
        medians.append(statistics.median(runs))
    return statistics.median(medians)


def floor_call():
    """A call that creates six bytes objects of the observation's sizes from one buffer."""
    buffer = bytes(sum(SIZES))
    bounds = []
    start = 0
    for size in SIZES:
        bounds.append((start, start + size))
        start += size
    (a0, a1), (b0, b1), (c0, c1), (d0, d1), (e0, e1), (f0, f1) = bounds

    def six_bytes():
        return (buffer[a0:a1], buffer[b0:b1], buffer[c0:c1], buffer[d0:d1], buffer[e0:e1], buffer[f0:f1])

    return six_bytes


def time_observe_and_floor(games, number, rounds=9):
    """Median per-call times of observe() and of the floor, and the median of their ratio.

    Each round times the floor and then observe() on every position, so that the two
    numbers of a ratio share the machine's state of that moment."""
    floor = floor_call()
    observes, floors, ratios = [], [], []
    for _ in range(rounds):
        f = per_call(floor, number, repeat=3)
        o = statistics.median(per_call(lambda g=g, k=k: g.observe(k), number, repeat=3) for g, k, _ in games)
        observes.append(o)
        floors.append(f)
        ratios.append(o / f)
    return statistics.median(observes), statistics.median(floors), statistics.median(ratios)


def matches_per_second(count, seed=7):
    rng = np.random.default_rng(seed)
    start = time.perf_counter()
    plies = 0
    for _ in range(count):
        game = PyTessly()
        while True:
            pass_done_seats(game)
            if game.is_over:
                break
            mask = np.frombuffer(game.observe(game.agent_selection).action_mask, dtype=np.uint8)
            game.step(int(rng.choice(np.flatnonzero(mask))))
        plies += game.ply
    elapsed = time.perf_counter() - start
    return count / elapsed, plies / count


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    parser.add_argument("--positions", type=int, default=64, help="positions from seeded random playouts")
    parser.add_argument("--matches", type=int, default=50, help="random matches to time")
    parser.add_argument("--number", type=int, default=200, help="calls per timing run")
    args = parser.parse_args()

    games = positions(args.positions)
    observe, floor, ratio = time_observe_and_floor(games, args.number)
    step = time_step(games, args.number)
    rate, plies = matches_per_second(args.matches)

    print(f"positions: {len(games)} from seeded random playouts")
    print(f"observe(): median {observe * 1e6:8.2f} us")
    print(f"step():    median {step * 1e6:8.2f} us")
    print(f"floor (six bytes objects by slicing): median {floor * 1e6:8.2f} us")
    verdict = "met" if ratio <= 3 else "MISSED"
    print(f"ratio observe() / floor: {ratio:.2f}, median of rounds (target <= 3: {verdict})")
    print(f"random matches through the Python API: {rate:.1f} per second ({plies:.1f} placements per match)")


if __name__ == "__main__":
    main()
