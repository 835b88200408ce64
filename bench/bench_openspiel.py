"""OpenSpiel's MCTSBot on the game, and our native MCTS beside it where that is installed.

1. Speed: OpenSpiel's Python `MCTSBot` with one random rollout per simulation (uct_c = 2,
   as in OpenSpiel's MCTS example) at each budget of --budgets, timed on one move at each
   of a fixed set of positions from seeded random playouts (the start and plies 20 and 40
   of --games games): the median seconds per move and simulations per second.
2. Strength, only if `tessly_rl.MCTSAgent` can be imported: matches of one native MCTS
   seat against three MCTSBots, the native seat rotating, each side at --strength-budget
   simulations; then the same with the MCTSBots given the native agent's measured time per
   move (their simulations set from the sims/s of part 1). Printed: the native seat's mean
   rank value (1 first, 0 last; 0.5 means equal strength) with its standard error.

Run: python bench/bench_openspiel.py [--budgets 10 100 400] [--games 2]
                                     [--matches 40] [--strength-budget 100] [--seed 0]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
import pyspiel
from open_spiel.python.algorithms import mcts

import tessly_rl.openspiel  # noqa: F401  (registers the game)
from tessly_rl import Observation

UCT_C = 2.0
POSITION_PLIES = (0, 20, 40)


def positions(games, seed):
    """States at POSITION_PLIES of `games` seeded random playouts, each with a mover."""
    game = pyspiel.load_game("tessly_rl")
    found = []
    for g in range(games):
        rng = np.random.default_rng(seed + g)
        state = game.new_initial_state()
        for ply in range(max(POSITION_PLIES) + 1):
            if state.is_terminal():
                break
            if ply in POSITION_PLIES:
                found.append(state.clone())
            state.apply_action(int(rng.choice(state.legal_actions())))
    return found


def openspiel_bot(game, simulations, seed):
    # MCTSBot spends its first simulation on the root alone and has no child to choose
    # from after just one, so it gets at least two.
    rng = np.random.RandomState(seed)
    evaluator = mcts.RandomRolloutEvaluator(n_rollouts=1, random_state=rng)
    return mcts.MCTSBot(game, UCT_C, max(2, int(simulations)), evaluator, random_state=rng)


def time_openspiel(budgets, states, seed):
    """budget -> median seconds per move of MCTSBot over `states`."""
    game = states[0].get_game()
    per_move = {}
    for budget in budgets:
        bot = openspiel_bot(game, budget, seed)
        times = []
        for state in states:
            start = time.perf_counter()
            bot.step(state)
            times.append(time.perf_counter() - start)
        per_move[budget] = statistics.median(times)
        print(
            f"OpenSpiel MCTSBot, {budget:5d} simulations: {per_move[budget] * 1e3:9.1f} ms/move, "
            f"{budget / per_move[budget]:7.0f} simulations/s (median of {len(states)} positions)",
            flush=True,
        )
    return per_move


def native_move(agent, game):
    """The native agent's action for the mover of `game`: search agents take the game
    itself, the others an observation."""
    if getattr(agent, "takes_game", False):
        return agent(game)
    return agent(Observation.of(game, game.agent_selection))


def play(native, bots, native_seat):
    """One match, `native` at native_seat and bots[k] at the other seats; returns the
    native seat's rank value and its median seconds per move."""
    state = pyspiel.load_game("tessly_rl").new_initial_state()
    native_times = []
    while not state.is_terminal():
        seat = state.current_player()
        if seat == native_seat:
            start = time.perf_counter()
            action = native_move(native, state.native_game())
            native_times.append(time.perf_counter() - start)
        else:
            action = bots[seat].step(state)
        state.apply_action(int(action))
    return state.returns()[native_seat], statistics.median(native_times)


def mean_and_error(values):
    values = np.asarray(values, dtype=float)
    error = values.std(ddof=1) / np.sqrt(len(values)) if len(values) > 1 else float("nan")
    return values.mean(), error


def strength(agent_class, args, sims_per_second):
    game = pyspiel.load_game("tessly_rl")
    budget = args.strength_budget
    # First the MCTSBots get the native agent's simulations, then as many as they run in
    # the native agent's median time per move of that first series.
    sims, label = budget, "same simulations"
    for series in range(2):
        ranks, times = [], []
        for m in range(args.matches):
            native = agent_class(args.seed + m, simulations=budget)
            bots = [openspiel_bot(game, sims, args.seed + 4 * m + k) for k in range(4)]
            rank, seconds = play(native, bots, m % 4)
            ranks.append(rank)
            times.append(seconds)
        mean, error = mean_and_error(ranks)
        print(
            f"native MCTS ({budget} simulations, {statistics.median(times) * 1e3:.1f} ms/move) vs 3 MCTSBot "
            f"({max(2, sims)} simulations), {label}: mean rank value {mean:.3f} +- {error:.3f} "
            f"over {len(ranks)} matches",
            flush=True,
        )
        if series == 0:
            sims, label = round(sims_per_second * statistics.median(times)), "same time"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budgets", type=int, nargs="+", default=[10, 100, 400])
    parser.add_argument("--games", type=int, default=2, help="random playouts the timed positions come from")
    parser.add_argument("--matches", type=int, default=40)
    parser.add_argument("--strength-budget", type=int, default=100)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if min(args.budgets + [args.strength_budget]) < 2 or min(args.games, args.matches) < 1:
        parser.error("budgets must be at least 2 (MCTSBot's least), --games and --matches at least 1")

    print("load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()), flush=True)
    states = positions(args.games, args.seed)
    per_move = time_openspiel(sorted(set(args.budgets + [args.strength_budget])), states, args.seed)
    try:
        from tessly_rl import MCTSAgent
    except ImportError:
        print("native MCTS not available")
        return
    strength(MCTSAgent, args, args.strength_budget / per_move[args.strength_budget])


if __name__ == "__main__":
    main()
