"""Legal-action lists against the dense mask, on the paths that pick moves or feed a network.

L1  a plain single-game loop (random moves until the match ends): turns/s with the fast
    call `tessly_rl.legal_actions(game)`, with the mask read through `Observation`, and,
    where pyspiel is installed, a random game of OpenSpiel's go (19x19) stepped the same
    way (state.legal_actions(), apply_action); each move drawn by a random slot of the
    list, and again by `rng.choice` of the list (which costs go more: a Python list).
L2  `SelfPlayBatch` in the compact form, every seat random, at --games games: agent
    steps/s with legal lists (sampled by a random slot below each count), with dense
    masks (sampled from their nonzero entries), and with masks written beside lists but
    moves sampled from the lists (the cost of writing the masks alone), at 1 thread and
    at --threads threads, with the thread efficiency (steps/s at T threads / (T x steps/s
    at 1)), the lists' step split into the native batch.step call and drawing the actions
    (median microseconds per step at 1 and T threads), beside the control: the efficiency
    of --threads processes doing pure arithmetic on the same cores (`bench_batch.py`'s),
    and the lists' share of it.
L3  `LegalCategorical` (torch, if installed, one thread) over --positions positions of
    self-play: building it, and building it and taking a sample, log-probabilities and
    entropies, from the lists and from the masks: microseconds per position.
L4  `VectorEnv(opponents="learned")` of --games games (random legal learner moves from
    lists): env steps/s.
L5  PettingZoo's standard AEC loop (agent_iter, last, a random legal action or None,
    step) on `tessly_rl.env(legal_in_info=True)` with the move drawn from the list in the
    mover's info (the documented idiom), on `tessly_rl.env()` with the move drawn from
    the observation's mask, and, where PettingZoo's classic go imports (it needs
    pygame), on `pettingzoo.classic.go_v6` with the move drawn from its mask: agent
    steps/s (env.step calls, a match a call).

Every figure is the median over --rounds rounds, the variants of a part interleaved
within each round. Run: python bench/bench_legal.py [--rounds 5] [--games 256]
[--threads 8] [--seconds 1.0] [--positions 256] [--parts L1 L2 L3 L4 L5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from tessly_rl import Observation, PyTessly, SelfPlayBatch, VectorEnv, legal_actions
from tessly_rl.turns import pass_done_seats


def timed_rate(work: Callable[[], int], seconds: float) -> float:
    """Units of work per second: work() is called until `seconds` have passed."""
    done, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        done += work()
    return done / (time.perf_counter() - start)


def median_rates(variants: dict[str, Callable[[], int]], rounds: int, seconds: float) -> dict[str, float]:
    """The median rate of each variant over `rounds` rounds, the variants interleaved."""
    rates: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(rounds):
        for name, work in variants.items():
            rates[name].append(timed_rate(work, seconds))
    return {name: statistics.median(values) for name, values in rates.items()}


def single_game(pick: Callable[[PyTessly], np.ndarray], seed: int, choice: bool = False) -> Callable[[], int]:
    """One random match a call, its placements counted; the move drawn by a random slot,
    or with ``choice`` by ``rng.choice`` of the list."""
    rng = np.random.default_rng(seed)

    def play() -> int:
        game, turns = PyTessly(), 0
        while True:
            pass_done_seats(game)
            if game.is_over:
                return turns
            moves = pick(game)
            game.step(int(rng.choice(moves)) if choice else int(moves[rng.integers(moves.size)]))
            turns += 1

    return play


def go_game(seed: int, choice: bool = False) -> Callable[[], int] | None:
    try:
        import pyspiel
    except ImportError:
        return None
    go = pyspiel.load_game("go")
    rng = np.random.default_rng(seed)

    def play() -> int:
        state, turns = go.new_initial_state(), 0
        while not state.is_terminal():
            moves = state.legal_actions()
            state.apply_action(int(rng.choice(moves)) if choice else moves[int(rng.integers(len(moves)))])
            turns += 1
        return turns

    return play


def part_single(args: argparse.Namespace) -> None:
    variants = {
        "legal_actions(game)": single_game(legal_actions, 1),
        "Observation(...).legal_actions()": single_game(
            lambda game: Observation(game.observe(game.agent_selection)).legal_actions(), 1
        ),
        "mask bytes, flatnonzero on uint8": single_game(
            lambda game: np.flatnonzero(np.frombuffer(game.observe(game.agent_selection).action_mask, np.uint8)), 1
        ),
    }
    go = go_game(2)
    if go is not None:
        variants["pyspiel go"] = go
    variants["legal_actions(game), rng.choice"] = single_game(legal_actions, 1, choice=True)
    go_choice = go_game(2, choice=True)
    if go_choice is not None:
        variants["pyspiel go, rng.choice"] = go_choice
    rates = median_rates(variants, args.rounds, args.seconds)
    for name, rate in rates.items():
        go_rate = rates.get("pyspiel go, rng.choice" if name.endswith("rng.choice") else "pyspiel go")
        versus = f"  {rate / go_rate:5.2f}x pyspiel go (same picking)" if go_rate else ""
        print(f"L1 {name:34s} {rate:10.0f} turns/s{versus}", flush=True)
    go_rate = rates.get("pyspiel go")
    if go_rate is None:
        print("L1 pyspiel is not installed: ours alone", flush=True)


def random_from_lists(rng: np.random.Generator, actions: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """A random legal action of each row (0 where there is none: a finished game ignores it)."""
    slots = (rng.random(counts.shape[0]) * counts).astype(np.intp)
    return np.maximum(actions[np.arange(counts.shape[0]), slots], 0).astype(np.int64)


def random_from_masks(rng: np.random.Generator, mask: np.ndarray) -> np.ndarray:
    rows, columns = np.nonzero(mask)
    counts = np.bincount(rows, minlength=mask.shape[0])
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    slots = (rng.random(mask.shape[0]) * counts).astype(np.intp)
    return np.where(counts > 0, columns[np.minimum(starts + slots, columns.size - 1)], 0).astype(np.int64)


# The legal-action forms each variant has the batch write, and whether it samples from lists.
SELFPLAY_VARIANTS = {"list": (("list",), True), "mask": (("mask",), False), "mask+list": (("mask", "list"), True)}


def selfplay(
    games: int, threads: int, variant: str, seed: int, split: dict[str, list[float]] | None = None
) -> Callable[[], int]:
    """Rounds of 8 steps of a `SelfPlayBatch`; with split, the seconds of each step's
    batch.step call go to split["native"] and those of drawing its actions to
    split["consumer"]."""
    legal, from_lists = SELFPLAY_VARIANTS[variant]
    batch = SelfPlayBatch(games, observation="compact", threads=threads, copy=False, legal_actions=legal)
    state = batch.reset(seed=seed)
    rng = np.random.default_rng(seed)

    def steps() -> int:
        nonlocal state
        for _ in range(8):
            start = time.perf_counter()
            if from_lists:
                assert state.legal_actions is not None and state.legal_counts is not None
                actions = random_from_lists(rng, state.legal_actions, state.legal_counts)
            else:
                assert state.legal_action_mask is not None
                actions = random_from_masks(rng, state.legal_action_mask)
            drawn = time.perf_counter()
            state = batch.step(actions)
            if split is not None:
                split["consumer"].append(drawn - start)
                split["native"].append(time.perf_counter() - drawn)
        return 8 * games

    return steps


def part_selfplay(args: argparse.Namespace) -> None:
    splits: dict[str, dict[str, list[float]]] = {
        f"list {threads}t": {"native": [], "consumer": []} for threads in (1, args.threads)
    }
    variants = {
        f"{legal} {threads}t": selfplay(args.games, threads, legal, 3, splits.get(f"{legal} {threads}t"))
        for threads in (1, args.threads)
        for legal in SELFPLAY_VARIANTS
    }
    rates = median_rates(variants, args.rounds, args.seconds)
    from bench_batch import machine_efficiency  # the control: the same cores doing pure arithmetic

    control = machine_efficiency([1, args.threads])[args.threads]
    for legal in SELFPLAY_VARIANTS:
        one, many = rates[f"{legal} 1t"], rates[f"{legal} {args.threads}t"]
        print(
            f"L2 SelfPlayBatch compact, {legal:9s}: {one:9.0f} agent steps/s at 1 thread, {many:9.0f} at "
            f"{args.threads} (efficiency {many / (args.threads * one):.2f})",
            flush=True,
        )
    # The lists' step split in two: the native batch.step call, and drawing the actions
    # from the lists (the consumer), medians over every step of the rounds.
    native = {t: 1e6 * statistics.median(splits[f"list {t}t"]["native"]) for t in (1, args.threads)}
    consumer = {t: 1e6 * statistics.median(splits[f"list {t}t"]["consumer"]) for t in (1, args.threads)}
    print(
        f"L2 lists, per step of {args.games} games: native step {native[1]:.0f} us at 1 thread, "
        f"{native[args.threads]:.0f} us at {args.threads} ({native[1] / native[args.threads]:.2f}x, efficiency "
        f"{native[1] / (args.threads * native[args.threads]):.2f}); drawing the actions {consumer[1]:.0f} us and "
        f"{consumer[args.threads]:.0f} us",
        flush=True,
    )
    lists = rates[f"list {args.threads}t"] / (args.threads * rates["list 1t"])
    print(
        f"L2 the machine: pure arithmetic in {args.threads} processes, efficiency {control:.2f}; the lists'"
        f" {lists:.2f} is {lists / control:.2f} of it",
        flush=True,
    )
    print(
        f"L2 lists / masks at 1 thread: {rates['list 1t'] / rates['mask 1t']:.2f}x (the masks sampled from their"
        f" nonzero entries), {rates['list 1t'] / rates['mask+list 1t']:.2f}x (the masks written but the moves"
        " sampled from lists: the writing alone)",
        flush=True,
    )


def part_distribution(args: argparse.Namespace) -> None:
    try:
        import torch

        from tessly_rl.torch.distribution import LegalCategorical
    except ImportError:
        print("L3 torch is not installed: skipped", flush=True)
        return
    torch.set_num_threads(1)
    batch = SelfPlayBatch(args.positions, observation="compact", copy=False, legal_actions=("list", "mask"))
    state = batch.reset(seed=5)
    rng = np.random.default_rng(5)
    for _ in range(64):  # into the middle game (16 moves a seat), where the lists are longest
        assert state.legal_actions is not None and state.legal_counts is not None
        state = batch.step(random_from_lists(rng, state.legal_actions, state.legal_counts))
    assert state.legal_action_mask is not None and state.legal_actions is not None
    mask = torch.from_numpy(state.legal_action_mask.copy())
    actions = torch.from_numpy(state.legal_actions.copy())
    counts = torch.from_numpy(state.legal_counts.copy())
    logits = torch.randn(args.positions, mask.shape[1])

    def use(dist: LegalCategorical) -> int:
        picked = dist.sample(torch.Generator().manual_seed(0))
        dist.log_prob(picked)
        dist.entropy()
        return args.positions

    def build(dist: LegalCategorical) -> int:
        return args.positions

    variants = {
        "lists": lambda: build(LegalCategorical(logits, actions=actions, counts=counts)),
        "masks": lambda: build(LegalCategorical(logits, mask)),
        "lists, used": lambda: use(LegalCategorical(logits, actions=actions, counts=counts)),
        "masks, used": lambda: use(LegalCategorical(logits, mask)),
    }
    rates = median_rates(variants, args.rounds, args.seconds)
    per = {name: 1e6 / rate for name, rate in rates.items()}
    print(
        f"L3 LegalCategorical per position ({args.positions} positions, mean {float(counts.float().mean()):.0f} legal):"
        f" built from lists {per['lists']:.2f} us, from masks {per['masks']:.2f} us"
        f" ({per['masks'] / per['lists']:.1f}x); built, sampled, log_prob and entropy: lists"
        f" {per['lists, used']:.2f} us, masks {per['masks, used']:.2f} us"
        f" ({per['masks, used'] / per['lists, used']:.1f}x)",
        flush=True,
    )


def part_learned(args: argparse.Namespace) -> None:
    env = VectorEnv(args.games, opponents="learned", observation="compact", copy=False, legal_actions="list")
    env.reset(seed=7)
    rng = np.random.default_rng(7)

    def steps() -> int:
        actions, counts = env.legal_action_lists()
        env.step(random_from_lists(rng, actions, counts))
        return args.games

    rate = median_rates({"learned": steps}, args.rounds, args.seconds)["learned"]
    print(f"L4 VectorEnv(opponents='learned'), {args.games} games: {rate:9.0f} env steps/s", flush=True)


def aec_loop(
    make: Callable[[], Any], pick: Callable[[np.random.Generator, Any, Any], int], seed: int
) -> Callable[[], int]:
    """One match a call of PettingZoo's standard AEC loop on the env `make` builds (reset
    each time), its env.step calls counted; a live agent's action is pick(rng, obs, info)."""
    env = make()
    rng = np.random.default_rng(seed)

    def play() -> int:
        env.reset(seed=seed)
        steps = 0
        for _ in env.agent_iter():
            observation, _, terminated, truncated, info = env.last()
            env.step(None if terminated or truncated else pick(rng, observation, info))
            steps += 1
        return steps

    return play


def from_info(rng: np.random.Generator, observation: Any, info: Any) -> int:
    """The documented idiom of our env: a random slot of the mover's list in its info."""
    moves = info["legal_actions"]
    return int(moves[rng.integers(moves.size)])


def from_mask(rng: np.random.Generator, observation: Any, info: Any) -> int:
    """A random legal action from the observation's action mask, as go_v6 gives it."""
    moves = np.flatnonzero(observation["action_mask"])
    return int(moves[rng.integers(moves.size)])


def part_aec(args: argparse.Namespace) -> None:
    try:
        import tessly_rl

        make_env = tessly_rl.env
    except ImportError:
        print("L5 PettingZoo is not installed: skipped", flush=True)
        return
    variants = {
        "tessly_rl.env(legal_in_info=True), info list": aec_loop(lambda: make_env(legal_in_info=True), from_info, 8),
        "tessly_rl.env(), mask": aec_loop(make_env, from_mask, 8),
    }
    try:
        from pettingzoo.classic import go_v6
    except ImportError as error:
        print(f"L5 pettingzoo.classic.go_v6 is not importable ({error}): ours alone", flush=True)
    else:
        variants["go_v6, mask"] = aec_loop(go_v6.env, from_mask, 9)
    rates = median_rates(variants, args.rounds, args.seconds)
    go_rate = rates.get("go_v6, mask")
    for name, rate in rates.items():
        versus = f"  {rate / go_rate:5.2f}x go_v6" if go_rate else ""
        print(f"L5 AEC loop, {name:45s} {rate:9.0f} agent steps/s{versus}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=256)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=1.0, help="per variant and round")
    parser.add_argument("--positions", type=int, default=256)
    parser.add_argument("--parts", nargs="+", default=["L1", "L2", "L3", "L4", "L5"])
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; {args.rounds} rounds, medians", flush=True)
    parts = {"L1": part_single, "L2": part_selfplay, "L3": part_distribution, "L4": part_learned, "L5": part_aec}
    for name in args.parts:
        parts[name](args)


if __name__ == "__main__":
    main()
