"""How well the Plackett–Luce fit of `tessly_rl.rating` recovers known strengths.

Simulates four-player finishing orders of agents with known ratings (a Plackett–Luce
sampler: each seat's log-strength plus Gumbel noise, sorted; seats whose noisy values fall
in the same bin tie, about as often as the game's seats tie), fits them, and prints the
Kendall tau between the true and fitted ratings, the fit's time, and how often the
bootstrap intervals hold the true rating.

    taskset -c 0 python bench/bench_rating.py [--agents 12] [--matches 20000] [--bootstrap 1000] [--trials 6]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from tessly_rl.rating import ELO_PER_NEPER, fit_ratings


def kendall_tau(a: np.ndarray, b: np.ndarray) -> float:
    """Kendall's tau-a between two score vectors without ties."""
    i, j = np.triu_indices(len(a), k=1)
    return float(np.mean(np.sign(a[i] - a[j]) * np.sign(b[i] - b[j])))


def simulate(truth: np.ndarray, matches: int, width: float, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Matches of four distinct agents drawn at random, seats (matches, 4), and each seat's
    value (higher is better): its utility, the agent's log-strength plus Gumbel noise, which
    ranks the seats as the model does, rounded down to a multiple of `width`, so that seats
    whose utilities were too close to tell apart tie (0 for no ties)."""
    keys = rng.random((matches, len(truth)))
    entrants = np.argsort(keys, axis=1)[:, :4]
    utility = truth[entrants] + rng.gumbel(size=entrants.shape)
    values = np.floor(utility / width) if width > 0 else utility
    return entrants, values


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agents", type=int, default=12)
    parser.add_argument("--matches", type=int, default=20_000)
    parser.add_argument("--bootstrap", type=int, default=1000)
    parser.add_argument("--gap", type=float, default=40.0, help="rating points between neighbouring agents")
    parser.add_argument(
        "--tie-width", type=float, default=0.15, help="utilities are rounded down to multiples of this (0: no ties)"
    )
    parser.add_argument("--trials", type=int, default=6, help="simulated runs, each with its own fit")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    names = [f"a{i}" for i in range(args.agents)]
    taus, errors, covered, widths, fit_times, boot_times, tied = [], [], [], [], [], [], []
    for trial in range(args.trials):
        ratings = rng.permutation(args.agents) * args.gap
        ratings = ratings - ratings.mean()
        entrants, values = simulate(ratings / ELO_PER_NEPER, args.matches, args.tie_width, rng)
        ordered = np.sort(values, axis=1)
        tied.append(np.mean((ordered[:, 1:] == ordered[:, :-1]).any(axis=1)))
        start = time.perf_counter()
        point = fit_ratings(entrants, values, names)
        fit_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        fitted = fit_ratings(entrants, values, names, bootstrap=args.bootstrap, seed=trial)
        boot_times.append(time.perf_counter() - start)
        assert fitted.low is not None and fitted.high is not None
        taus.append(kendall_tau(ratings, point.rating))
        errors.append(np.abs(point.rating - ratings))
        covered.append((fitted.low <= ratings) & (ratings <= fitted.high))
        widths.append(fitted.high - fitted.low)
    error = np.concatenate(errors)
    print(
        f"{args.trials} runs of {args.matches} four-player matches among {args.agents} agents "
        f"{args.gap:g} points apart, {np.mean(tied):.1%} of the matches with a tie"
    )
    print(f"Kendall tau, true vs fitted: min {min(taus):.4f}, mean {np.mean(taus):.4f}")
    print(f"rating error: mean {error.mean():.1f}, largest {error.max():.1f} points")
    print(f"point fit: {max(fit_times):.2f} s at most")
    print(f"fit with {args.bootstrap} bootstrap resamples: {max(boot_times):.2f} s at most")
    print(
        f"95% intervals holding the true rating: {np.mean(covered):.1%} of {args.trials * args.agents} "
        f"(mean width {np.mean(widths):.1f} points)"
    )


if __name__ == "__main__":
    main()
