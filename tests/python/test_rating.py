"""Ratings: the Plackett–Luce fit, the seat-balanced schedule, the arena's matches and
``tessly-rl arena``."""

import collections
import json
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tessly_rl.cli.command import main
from tessly_rl.rating import (
    ELO_PER_NEPER,
    expected_rank_value,
    finishing_orders,
    fit_ratings,
    place_probabilities,
    win_probability,
)
from tessly_rl.rating.arena import ArenaInterrupted, ArenaStalled, fit_results, play_arena, schedule
from tessly_rl.rating.fit import PLACE_VALUES

TRUE_RATINGS = {"weak": -150.0, "middle": 0.0, "strong": 150.0}


def simulated(matches, seed):
    """Matches of the three agents of TRUE_RATINGS on the arena's schedule (one agent in two
    seats), with finishing orders drawn from the model: seats (matches, 4), rank values."""
    names = list(TRUE_RATINGS)
    lineups = schedule(names, matches, seed)
    entrants = np.array([[names.index(a) for a in lineup] for lineup in lineups])
    theta = np.array(list(TRUE_RATINGS.values())) / ELO_PER_NEPER
    utility = theta[entrants] + np.random.default_rng(seed).gumbel(size=entrants.shape)
    place = np.argsort(np.argsort(-utility, axis=1), axis=1)
    return names, entrants, PLACE_VALUES[place]


def test_fit_recovers_known_strengths_with_intervals_that_shrink():
    widths = []
    for matches in (150, 1500):
        names, entrants, values = simulated(matches, seed=matches)
        ratings = fit_ratings(entrants, values, names, bootstrap=200, seed=1)
        assert [names[i] for i in np.argsort(ratings.rating)] == ["weak", "middle", "strong"]
        assert ratings.rating.mean() == pytest.approx(0.0, abs=1e-9)
        assert (ratings.low <= ratings.rating).all() and (ratings.rating <= ratings.high).all()
        widths.append(ratings.high - ratings.low)
    # Ten times the matches: intervals about sqrt(10) ~ 3.2 times narrower.
    assert (widths[1] < 0.5 * widths[0]).all(), widths
    truth = np.array(list(TRUE_RATINGS.values()))
    assert np.abs(ratings.rating - truth).max() < 40, ratings.rating


def test_the_same_seed_gives_the_same_intervals_and_an_anchor_sits_at_zero():
    names, entrants, values = simulated(200, seed=3)
    first = fit_ratings(entrants, values, names, bootstrap=50, seed=7)
    again = fit_ratings(entrants, values, names, bootstrap=50, seed=7)
    np.testing.assert_array_equal(first.low, again.low)
    anchored = fit_ratings(entrants, values, names, anchor="weak")
    assert anchored.rating[0] == 0.0
    # Anchoring only shifts the ratings.
    np.testing.assert_allclose(anchored.rating - anchored.rating.mean(), first.rating, atol=1e-6)


@pytest.mark.parametrize(
    ("values", "orders"),
    [
        # No tie: one order, seats from the highest value down.
        ([0.0, 1.0, 1 / 3, 2 / 3], {(1, 3, 2, 0): 1.0}),
        # Two seats tied for second: both of their orders, each with half the weight.
        ([1.0, 0.5, 0.5, 0.0], {(0, 1, 2, 3): 0.5, (0, 2, 1, 3): 0.5}),
        # Two ties: 2 x 2 orders.
        ([5, 5, -3, -3], {(0, 1, 2, 3): 0.25, (1, 0, 2, 3): 0.25, (0, 1, 3, 2): 0.25, (1, 0, 3, 2): 0.25}),
    ],
)
def test_tied_seats_count_as_each_of_their_orders_with_equal_weight(values, orders):
    # Agents 0..3 in seats 0..3, so an order of agents is an order of seats.
    data = finishing_orders(np.array([[0, 1, 2, 3]]), np.array([values]))
    got = {tuple(int(a) for a in order): float(w) for order, w in zip(data.orders, data.weight)}
    assert got == pytest.approx(orders)
    assert set(data.match_of) == {0}


def test_all_tied_matches_say_nothing_and_ties_for_first_rate_two_agents_alike():
    entrants = np.array([[0, 1, 2, 3]] * 20)
    level = fit_ratings(entrants, np.full((20, 4), 0.5), list("abcd"))
    np.testing.assert_allclose(level.rating, 0.0, atol=1e-9)
    # a and b always share first place, c is third and d last.
    shared = fit_ratings(entrants, np.tile([5 / 6, 5 / 6, 1 / 3, 0.0], (20, 1)), list("abcd"))
    assert shared.rating[0] == pytest.approx(shared.rating[1])
    assert shared.rating[1] > shared.rating[2] > shared.rating[3]


def test_an_agent_that_always_wins_has_a_finite_rating():
    entrants = np.array([[0, 1, 2, 3]] * 50)
    ratings = fit_ratings(entrants, np.tile(PLACE_VALUES, (50, 1)), list("abcd"), bootstrap=20)
    assert np.isfinite(ratings.rating).all() and np.isfinite(ratings.high).all()
    assert list(np.argsort(-ratings.rating)) == [0, 1, 2, 3]


@pytest.mark.parametrize("strengths", [[0.0, 0.0, 0.0, 0.0], [1.0, 0.0, -0.5, 2.0], [-3.0, 1.0, 1.0, 1.0]])
def test_a_ratings_reading_agrees_with_the_place_by_place_sum(strengths):
    places = place_probabilities(strengths)
    assert places.sum() == pytest.approx(1.0)
    assert places[0] == pytest.approx(win_probability(strengths))
    assert places @ PLACE_VALUES == pytest.approx(expected_rank_value(strengths))


def test_a_rating_difference_is_the_elo_chance_of_finishing_ahead():
    # Three opponents d points below: each is beaten with probability 1 / (1 + 10^(-d/400)).
    d = 200.0
    below = -d / ELO_PER_NEPER
    assert expected_rank_value([0.0, below, below, below]) == pytest.approx(1 / (1 + 10 ** (-d / 400)))
    assert expected_rank_value([0.0, 0.0, 0.0, 0.0]) == pytest.approx(0.5)
    assert win_probability([0.0, 0.0, 0.0, 0.0]) == pytest.approx(0.25)


def test_fit_refuses_what_it_cannot_rate():
    entrants = np.array([[0, 1, 0, 1]])
    with pytest.raises(ValueError, match="at least 2"):
        fit_ratings(entrants, np.zeros((1, 4)), ["a"])
    with pytest.raises(ValueError, match="agent indices"):
        fit_ratings(np.array([[0, 1, 2, 1]]), np.zeros((1, 4)), ["a", "b"])
    with pytest.raises(ValueError, match="anchor"):
        fit_ratings(entrants, np.zeros((1, 4)), ["a", "b"], anchor="c")
    with pytest.raises(ValueError, match="prior"):
        fit_ratings(entrants, np.zeros((1, 4)), ["a", "b"], prior=0.0)


@pytest.mark.parametrize(("size", "matches"), [(2, 10), (3, 9), (4, 8), (5, 15), (7, 21), (7, 25)])
def test_schedule_puts_every_agent_in_every_seat_equally_often(size, matches):
    pool = [f"agent{i}" for i in range(size)]
    lineups = schedule(pool, matches, seed=11)
    assert len(lineups) == matches
    counts = collections.Counter((agent, seat) for lineup in lineups for seat, agent in enumerate(lineup))
    per_seat = [counts[(agent, seat)] for agent in pool for seat in range(4)]
    # Exact over whole blocks of `size` matches, within one otherwise.
    assert max(per_seat) - min(per_seat) <= (0 if matches % size == 0 else 1), counts
    for lineup in lineups:
        assert len(set(lineup)) == min(size, 4), lineup
    if size > 4:
        assert len({frozenset(lineup) for lineup in lineups}) > 1
    assert lineups == schedule(pool, matches, seed=11)
    assert lineups != schedule(pool, matches, seed=12)


def test_schedule_refuses_a_pool_too_small_or_repeated():
    with pytest.raises(ValueError, match="at least 2"):
        schedule(["greedy"], 4, 0)
    with pytest.raises(ValueError, match="differ"):
        schedule(["greedy", "greedy"], 4, 0)


def _games(results):
    return [(r.index, r.agents, r.scores, r.rank, r.moves) for r in results]


def test_matches_depend_on_seed_and_index_only_and_each_plays_its_own_game():
    lineups = [("greedy",) * 4] * 4 + [("random", "greedy", "random", "greedy")] * 2
    alone = play_arena(lineups, seed=5)
    assert _games(play_arena(lineups, seed=5, workers=2)) == _games(alone)
    # The same deterministic line-up, four matches: four different games.
    assert len({r.scores for r in alone[:4]}) > 1
    assert all(sum(r.moves) > 0 and all(s >= 0 for s in r.seconds) for r in alone)
    ratings = fit_results(alone, ["random", "greedy"])
    assert ratings.rating[1] > ratings.rating[0]


def test_ctrl_c_keeps_the_matches_played_before_it():
    seen = []

    def interrupt(result):
        seen.append(result)
        if len(seen) == 2:
            raise KeyboardInterrupt

    with pytest.raises(ArenaInterrupted) as caught:
        play_arena([("random",) * 4] * 20, seed=0, workers=2, progress=interrupt)
    assert _games(caught.value.results) == _games(sorted(seen, key=lambda r: r.index))


def test_a_run_gives_up_when_no_match_finishes_in_time():
    # Search matches take seconds; the limit is a hundredth of one.
    with pytest.raises(ArenaStalled) as caught:
        play_arena([("mcts:1400",) * 4] * 2, seed=0, workers=2, stall_seconds=0.01)
    assert caught.value.results == []


def run_arena(*args, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "tessly_rl", "arena", *args], capture_output=True, text=True, timeout=120, **kwargs
    )


def test_arena_prints_a_ranked_table_and_saves_a_run_it_can_fit_again(tmp_path):
    out = tmp_path / "run.json"
    result = run_arena("--agents", "random,greedy", "--matches", "6", "--workers", "2", "--json", str(out))
    assert result.returncode == 0, result.stderr
    rows = [line.split() for line in result.stdout.splitlines() if line[:1].isdigit()]
    assert [row[:2] for row in rows] == [["1", "greedy"], ["2", "random"]]
    run = json.loads(out.read_text())
    assert run["format"] == "tessly-rl arena" and run["played"] == 6 and not run["interrupted"]
    assert [r["agents"] for r in run["results"]] == run["schedule"]
    assert all(sorted(r["agents"]) == ["greedy", "greedy", "random", "random"] for r in run["results"])
    rated = {row["agent"]: row for row in run["ratings"]["agents"]}
    assert rated["greedy"]["low"] <= rated["greedy"]["rating"] <= rated["greedy"]["high"]
    assert rated["greedy"]["seats"] == 12 and rated["greedy"]["seconds_per_move"] > 0
    again = run_arena("--results", str(out))
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines() == result.stdout.splitlines()[:-1]  # all but "Saved the run to ..."


def test_ctrl_c_prints_and_saves_what_was_played(tmp_path):
    out = tmp_path / "run.json"
    process = subprocess.Popen(
        [sys.executable, "-m", "tessly_rl", "arena", "--agents", "random,greedy", "--matches", "100000"]
        + ["--workers", "2", "--bootstrap", "10", "--json", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(5)  # long enough for the workers to start and finish some matches
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    assert "Interrupted" in stdout and "greedy" in stdout
    run = json.loads(out.read_text())
    assert run["interrupted"] and 0 < run["played"] == len(run["results"]) < 100000


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["--agents", "greedy"],
        ["--agents", "greedy,nosuch"],
        ["--agents", "greedy,greedy"],
        ["--agents", "greedy,random", "--matches", "0"],
        ["--agents", "greedy,random", "--matches", "10000000"],
        ["--agents", "greedy,random", "--anchor", "lookahead"],
        ["--agents", "greedy,random", "--bootstrap", "-1"],
        ["--results", "no-such-file.json"],
    ],
)
def test_bad_arguments_get_one_line_and_status_2(args, capsys):
    with pytest.raises(SystemExit) as caught:
        main(["arena", *args])
    assert caught.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == "" and len(captured.err.strip().splitlines()) == 1, captured.err


def test_a_file_that_is_no_saved_run_is_refused(tmp_path, capsys):
    path = tmp_path / "other.json"
    path.write_text(json.dumps({"format": "something else"}))
    with pytest.raises(SystemExit) as caught:
        main(["arena", "--results", str(path)])
    assert caught.value.code == 2 and "not a run saved" in capsys.readouterr().err


def test_fixed_ratings_hold_the_ladder_and_fit_the_others_on_its_scale():
    names, entrants, values = simulated(3000, 4)
    fixed = {"weak": -150.0, "strong": 150.0}
    held = fit_ratings(entrants, values, names, fixed=fixed, bootstrap=40, seed=1)
    assert held.rating[0] == pytest.approx(-150.0) and held.rating[2] == pytest.approx(150.0)
    assert held.low[[0, 2]] == pytest.approx(held.high[[0, 2]])  # no uncertainty in a held rating
    assert abs(held.rating[1]) < 25 and held.low[1] < held.rating[1] < held.high[1]
    # The free rating is where the mean-anchored fit puts it against the held ones.
    free = fit_ratings(entrants, values, names)
    assert held.rating[1] - 150.0 == pytest.approx(free.rating[1] - free.rating[2], abs=10)
    # Moving the ladder moves the rated agent with it: one scale, the anchors'.
    shifted = fit_ratings(entrants, values, names, fixed={k: v + 500 for k, v in fixed.items()})
    assert shifted.rating[1] == pytest.approx(held.rating[1] + 500, abs=1)
    assert held.to_dict()["fixed"] == ["weak", "strong"]
    for kwargs, message in [
        ({"fixed": {"absent": 0.0}}, "not rated: absent"),
        ({"fixed": {"weak": float("nan")}}, "finite"),
        ({"fixed": {"weak": 0.0}, "anchor": "middle"}, "not both"),
    ]:
        with pytest.raises(ValueError, match=message):
            fit_ratings(entrants, values, names, **kwargs)


@pytest.mark.parametrize("ladder", [("a", "b"), ("a", "b", "c", "d", "e")])
def test_a_ladder_schedule_puts_one_rated_agent_in_every_seat_against_the_ladder(ladder):
    from tessly_rl.rating.ladder import ladder_schedule

    rated = ("x", "y", "z")
    lineups = ladder_schedule(rated, ladder, 40, seed=2)
    assert len(lineups) == 40 and lineups == ladder_schedule(rated, ladder, 40, seed=2)
    seats = collections.Counter()
    for lineup in lineups:
        mine = [seat for seat, agent in enumerate(lineup) if agent in rated]
        assert len(mine) == 1 and all(agent in ladder for agent in lineup if agent not in rated)
        if len(ladder) >= 3:
            assert len(set(lineup)) == 4
        else:
            assert set(lineup) - set(rated) == set(ladder)
        seats[lineup[mine[0]], mine[0]] += 1
    # Ten blocks of four: x gets four, y and z three, each block a match from every seat.
    assert seats == {(agent, seat): n for agent, n in (("x", 4), ("y", 3), ("z", 3)) for seat in range(4)}
    with pytest.raises(ValueError, match="multiple of 4"):
        ladder_schedule(rated, ladder, 6, seed=0)
    with pytest.raises(ValueError, match="differ"):
        ladder_schedule(("a",), ladder, 4, seed=0)
