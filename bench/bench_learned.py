"""Strength of the shipped "learned" agent beside the native agents, in one run.

S1  mean rank value (1 first, 0 last) of each row agent against three of each column
    agent, over --matches matches with the seat rotated (a quarter from each seat), with
    its standard error. Rows: learned (the shipped weights, numpy forward), greedy,
    lookahead and mcts at --simulations; columns: greedy, lookahead and mcts.
S2  the learned agent's time per move: numpy forward at batch 1, median over positions of
    a match, on one core.

Run: python bench/bench_learned.py [--matches N] [--threads T] [--simulations S] [--weights PATH]
"""

import argparse
import math
import statistics
import time

import numpy as np

from tessly_rl import Observation, PyTessly, SelfPlayBatch, make_agent
from tessly_rl.agents.learned import NumpyNet, observation_inputs, shipped_weights
from tessly_rl.training.evaluation import seat_balanced
from tessly_rl.turns import pass_done_seats


def native_strength(name, matches, opponent, threads, simulations, seed=12345):
    """`name` (a native policy, choosing through teacher_actions) against three `opponent`s."""
    per_seat = matches // 4
    budget = {"simulations": simulations} if name == "mcts" else {}
    results = []
    for seat in range(4):
        batch = SelfPlayBatch(
            per_seat,
            opponents={s: opponent for s in range(4) if s != seat},
            observation="compact",
            threads=threads,
            opponent_simulations=simulations if opponent == "mcts" else None,
        )
        state = batch.reset(seed=seed + seat)
        got = np.full(per_seat, np.nan)
        while np.isnan(got).any():
            actions = batch.teacher_actions(name, seed=int(state.current_player.sum()), **budget)
            actions = np.where(actions < 0, state.legal_action_mask.argmax(axis=1), actions)
            state = batch.step(actions)
            ended = state.terminated & np.isnan(got)
            got[ended] = state.rewards[ended, seat]
        results.append(got)
    flat = np.concatenate(results)
    return float(flat.mean()), float(flat.std(ddof=1) / math.sqrt(flat.size))


def learned_strength(net, matches, opponent, threads, simulations):
    def choose(obs, mask):
        n = mask.shape[0]
        constants = np.concatenate([obs["pieces"].reshape(n, -1), obs["done"].reshape(n, -1)], axis=1)
        return net.act(obs["board"], constants, mask)

    result = seat_balanced(
        choose,
        matches,
        opponent=opponent,
        threads=threads,
        opponent_simulations=simulations if opponent == "mcts" else None,
    )
    return result["mean_rank"], result["stderr"]


def move_ms(net):
    """Median time of one move of the learned agent over the positions of a match."""
    game = PyTessly()
    agents = [make_agent("greedy", s) for s in range(4)]
    times = []
    while not game.is_over:
        pass_done_seats(game)
        if game.is_over:
            break
        obs = Observation.of(game, game.agent_selection)
        board, constants = observation_inputs(obs)
        start = time.perf_counter()
        net.act(board, constants, obs.action_mask.view(np.bool_)[None])
        times.append(time.perf_counter() - start)
        game.step(agents[game.agent_selection](obs))
    return statistics.median(times) * 1000, len(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--matches", type=int, default=400)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--simulations", type=int, default=100, help="budget of the mcts rows and columns")
    parser.add_argument("--weights", help="an .npz of weights instead of the shipped ones")
    parser.add_argument("--columns", default="greedy,lookahead,mcts")
    parser.add_argument("--rows", default="learned,greedy,lookahead,mcts")
    args = parser.parse_args()
    net = NumpyNet.load(args.weights) if args.weights else shipped_weights()
    columns = args.columns.split(",")
    print(
        f"S1  mean rank value against three of each column, {args.matches} matches, seats rotated; "
        f"mcts at {args.simulations} simulations"
    )
    print("    " + "agent".ljust(12) + "".join(f"vs 3 {c}".rjust(24) for c in columns))
    for row in args.rows.split(","):
        cells = []
        for column in columns:
            start = time.perf_counter()
            if row == "learned":
                mean, error = learned_strength(net, args.matches, column, args.threads, args.simulations)
            else:
                mean, error = native_strength(row, args.matches, column, args.threads, args.simulations)
            cells.append(f"{mean:.3f} +- {error:.3f} ({time.perf_counter() - start:.0f}s)")
        print("    " + row.ljust(12) + "".join(c.rjust(24) for c in cells), flush=True)
    ms, moves = move_ms(net)
    print(f"S2  learned agent: {ms:.2f} ms per move (median of {moves} moves, batch 1, numpy)")


if __name__ == "__main__":
    main()
