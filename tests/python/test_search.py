"""The batched guided search: against a slow Python reading of the same algorithm, per-seat
values, refused evaluators, determinism, passing seats, Ctrl-C, and the agents by name."""

from __future__ import annotations

import math
import signal
import threading
import time

import numpy as np
import pytest

from tessly_rl import PyTessly
from tessly_rl._batch import GameBatch
from tessly_rl.agents.registry import make_agent, parse_agent
from tessly_rl.observation import Observation
from tessly_rl.search import GuidedSearch, LeafBatch, RolloutEvaluator

C_VISIT, C_SCALE = 50.0, 0.1


def _logits_of(actions: np.ndarray) -> np.ndarray:
    return (np.sin(actions.astype(np.float64) * 0.37) * 2.0).astype(np.float32)


def _mover_value_of(legal_count: int) -> float:
    return 0.2 + 0.6 * ((legal_count * 7919) % 101) / 100.0


def varied_evaluator(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
    """Logits from the action indices, values from each leaf's number of legal actions:
    varied enough that no two choices tie, and easy to compute again in Python."""
    counts = np.diff(leaves.legal_offsets)
    values = np.full((leaves.size, 4), 0.5, np.float32)
    values[:, 0] = [_mover_value_of(int(n)) for n in counts]
    return _logits_of(leaves.legal_actions), values


def legal(game: PyTessly) -> np.ndarray:
    return Observation(game.observe(game.agent_selection)).legal_actions()


def pass_done(game: PyTessly) -> None:
    while not game.is_over and game.terminations[game.agent_selection]:
        game.step(None)


def considered_visits(m: int, n: int) -> list[int]:
    if m <= 1:
        return list(range(n))
    log2max = math.ceil(math.log2(m))
    seq: list[int] = []
    visits = [0] * m
    now = m
    while len(seq) < n:
        for _ in range(max(1, n // (log2max * now))):
            seq.extend(visits[:now])
            visits[:now] = [v + 1 for v in visits[:now]]
        now = max(2, now // 2)
    return seq[:n]


class Node:
    def __init__(self, game: PyTessly) -> None:
        self.game = game
        self.mover = game.agent_selection
        self.actions = legal(game)
        self.logits = _logits_of(self.actions).astype(np.float64)
        self.prior = np.exp(self.logits - self.logits.max())
        self.prior /= self.prior.sum()
        judged = np.full(4, 0.5)
        judged[0] = _mover_value_of(len(self.actions))
        self.judged = np.roll(judged, self.mover)  # mover frame -> absolute seats
        self.children: list[Node | None] = [None] * len(self.actions)
        self.visits = 1
        self.value_sum = self.judged.copy()

    def child_visits(self) -> np.ndarray:
        return np.array([0 if c is None else c.visits for c in self.children])

    def sigma(self) -> np.ndarray:
        n = self.child_visits()
        q = np.array([0.0 if c is None else c.value_sum[self.mover] / c.visits for c in self.children])
        seen = n > 0
        mixed = self.judged[self.mover]
        if seen.any():
            weighted = (self.prior[seen] * q[seen]).sum() / self.prior[seen].sum()
            mixed = (self.judged[self.mover] + n.sum() * weighted) / (n.sum() + 1)
        completed = np.where(seen, q, mixed)
        rescaled = (completed - completed.min()) / max(completed.max() - completed.min(), 1e-8)
        return (C_VISIT + n.max()) * C_SCALE * rescaled


def reference_search(game: PyTessly, simulations: int, considered: int) -> tuple[np.ndarray, np.ndarray, int]:
    """The algorithm read slowly, without noise: the root's visits, improved policy, choice."""
    root = Node(game)
    table = considered_visits(min(considered, len(root.actions)), simulations)
    for s in range(simulations):
        path, node = [root], root
        while True:
            n = node.child_visits()
            if node is root:
                score = node.logits - node.logits.max() + node.sigma()
                score = np.where(n == table[s], score, -np.inf)
            else:
                z = node.logits + node.sigma()
                probs = np.exp(z - z.max()) / np.exp(z - z.max()).sum()
                score = probs - n / node.visits
            k = int(np.argmax(score))
            child = node.children[k]
            if child is None:
                nxt = PyTessly.from_bytes(node.game.to_bytes())
                nxt.step(int(node.actions[k]))
                pass_done(nxt)
                assert not nxt.is_over, "the reference positions never reach the end"
                child = node.children[k] = Node(nxt)
                child.visits, child.value_sum = 0, np.zeros(4)
                value = child.judged
                path.append(child)
                break
            node = child
            path.append(node)
        for p in path:
            p.visits += 1
            p.value_sum = p.value_sum + value
    n = root.child_visits()
    z = root.logits + root.sigma()
    policy = np.exp(z - z.max()) / np.exp(z - z.max()).sum()
    score = np.where(n == n.max(), root.logits - root.logits.max() + root.sigma(), -np.inf)
    return n, policy, int(root.actions[int(np.argmax(score))])


def positions(count: int, seed: int = 3) -> list[PyTessly]:
    rng = np.random.default_rng(seed)
    out = []
    game = PyTessly()
    for ply in range(200):
        pass_done(game)
        if game.is_over:
            break
        if ply in (0, 5, 13, 22, 31)[:count]:
            out.append(PyTessly.from_bytes(game.to_bytes()))
        game.step(int(rng.choice(legal(game))))
    return out


@pytest.mark.parametrize("simulations,considered", [(12, 4), (20, 16), (7, 1)])
def test_matches_a_slow_reading_of_the_algorithm(simulations: int, considered: int) -> None:
    roots = positions(5)
    search = GuidedSearch(simulations, considered=considered, gumbel_scale=0.0, threads=2)
    out = search.run(roots, varied_evaluator)
    for g, game in enumerate(roots):
        visits, policy, choice = reference_search(game, simulations, considered)
        actions, got_policy, got_visits = out.root(g)
        np.testing.assert_array_equal(actions, legal(game))
        np.testing.assert_array_equal(got_visits, visits)
        np.testing.assert_allclose(got_policy, policy, atol=2e-5)
        assert out.action[g] == choice
        assert out.simulations[g] == simulations


@pytest.mark.parametrize("favoured", range(4))
def test_a_value_for_one_seat_moves_that_seats_values_only(favoured: int) -> None:
    def evaluator(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        values = np.full((leaves.size, 4), 0.5, np.float32)
        values[:, favoured] += 0.4
        return np.zeros(leaves.legal_actions.shape, np.float32), values

    # One simulation: the root's judgement favours position `favoured` from its mover, the
    # child's (whose mover is the next seat) the position after that.
    out = GuidedSearch(1).run([PyTessly()], evaluator)
    expected = np.full(4, 0.5)
    expected[favoured] += 0.2
    expected[(favoured + 1) % 4] += 0.2
    np.testing.assert_allclose(out.values[0], expected, atol=1e-6)


def _raises(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
    raise RuntimeError("the network broke")


@pytest.mark.parametrize(
    "evaluator,error,message",
    [
        (lambda leaves: (np.zeros(3, np.float32), np.zeros((leaves.size, 4))), ValueError, "logits must have shape"),
        (lambda leaves: (np.zeros(leaves.legal_actions.shape), np.zeros(leaves.size)), ValueError, "values must"),
        (
            lambda leaves: (np.full(leaves.legal_actions.shape, np.nan), np.zeros((leaves.size, 4))),
            ValueError,
            "NaN or \\+inf logit",
        ),
        (
            lambda leaves: (np.full(leaves.legal_actions.shape, -np.inf), np.zeros((leaves.size, 4))),
            ValueError,
            "no finite logit",
        ),
        (
            lambda leaves: (np.zeros(leaves.legal_actions.shape), np.full((leaves.size, 4), np.inf)),
            ValueError,
            "not finite",
        ),
        (lambda leaves: "nonsense", ValueError, "must return \\(logits, values\\)"),
        (_raises, RuntimeError, "the network broke"),
    ],
)
def test_evaluator_faults_are_refused_and_the_search_goes_on(evaluator, error, message) -> None:  # type: ignore[no-untyped-def]
    batch = GameBatch(3, compact=True)
    before = batch.states()
    search = GuidedSearch(8, threads=2)
    with pytest.raises(error, match=message):
        search.run(batch, evaluator)
    assert batch.states() == before
    out = search.run(batch, varied_evaluator)
    assert (out.simulations == 8).all()


def test_deterministic_for_a_seed_whatever_the_threads_and_only_legal() -> None:
    states = [game.to_bytes() for game in positions(5, seed=8)] + [PyTessly().to_bytes()]
    runs = [GuidedSearch(16, threads=t).run(states, varied_evaluator, seed=9) for t in (1, 3, 1)]
    other = GuidedSearch(16).run(states, varied_evaluator, seed=10)
    for out in runs[1:]:
        np.testing.assert_array_equal(out.action, runs[0].action)
        np.testing.assert_array_equal(out.visits, runs[0].visits)
        np.testing.assert_array_equal(out.policy, runs[0].policy)
    assert not np.array_equal(other.visits, runs[0].visits), "the seed draws the root's noise"
    for g, state in enumerate(states):
        actions = legal(PyTessly.from_bytes(state))
        assert out.action[g] in actions
        np.testing.assert_array_equal(out.root(g)[0], actions)
    native = GuidedSearch(16, root="puct", max_children=8).run(states, RolloutEvaluator(), seed=2)
    assert all(native.action[g] in native.root(g)[0] for g in range(6))
    assert native.visits.sum() == 16 * 6


def test_done_seats_pass_and_finished_games_are_not_searched() -> None:
    rng = np.random.default_rng(0)
    game = PyTessly()
    waiting = None
    while not game.is_over:
        if game.terminations[game.agent_selection]:
            waiting = waiting or game.to_bytes()
            game.step(None)
            continue
        game.step(int(rng.choice(legal(game))))
    assert waiting is not None
    out = GuidedSearch(4).run([waiting, game.to_bytes()], varied_evaluator)
    stuck = PyTessly.from_bytes(waiting)
    pass_done(stuck)
    assert out.mover[0] == stuck.agent_selection != PyTessly.from_bytes(waiting).agent_selection
    assert out.action[0] in legal(stuck)
    assert out.action[1] == -1 and out.mover[1] == -1 and np.isnan(out.values[1]).all()


@pytest.mark.parametrize("depth", [None, 0])
def test_ctrl_c_stops_a_long_search_soon(depth: int | None) -> None:
    # Judged natively throughout, or by the caller at the root and natively below it.
    batch = GameBatch(32)
    timer = threading.Timer(0.3, lambda: signal.raise_signal(signal.SIGINT))
    started = time.monotonic()
    timer.start()
    search = GuidedSearch(1 << 20, threads=2, evaluator_depth=depth)
    with pytest.raises(KeyboardInterrupt):
        search.run(batch, RolloutEvaluator() if depth is None else varied_evaluator)
    assert time.monotonic() - started < 0.3 + 0.5
    timer.join()


def test_agents_by_name_play_legal_moves_one_at_a_time_and_batched() -> None:
    with_path = parse_agent("guided:16:runs/a/policy.npz")
    assert with_path.budget == {"simulations": 16} and with_path.argument == "runs/a/policy.npz"
    spec = parse_agent("guided:simulations=4:threads=2")
    assert spec.budget == {"simulations": 4, "threads": 2} and spec.argument is None
    game = PyTessly()
    agent = make_agent("guided:4", seed=1)
    assert agent(game) in legal(game)
    from tessly_rl.envs.vector import VectorEnv

    env = VectorEnv(3, opponents="guided:2", observation="compact")
    env.reset(seed=0)
    for _ in range(3):
        masks = env.action_masks()
        actions = np.array([np.flatnonzero(m)[0] for m in masks])
        _, _, _, _, info = env.step(actions)
        assert not np.any(info.get("illegal_action", np.zeros(3, bool)))


def test_guided_teacher_labels_a_batch_without_moving_it() -> None:
    from tessly_rl.envs.vector import VectorEnv

    env = VectorEnv(4, observation="compact")
    env.reset(seed=3)
    states = env.states()
    labels = env.teacher_actions("guided:4", seed=1)
    assert env.states() == states
    for label, mask in zip(labels, env.action_masks(), strict=True):
        assert mask[label]
    np.testing.assert_array_equal(env.teacher_actions("guided:4", seed=1), labels)


def test_playout_mix_takes_that_share_of_each_leafs_values_from_a_playout() -> None:
    def constant(value: float):  # type: ignore[no-untyped-def]
        def evaluator(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
            return _logits_of(leaves.legal_actions), np.full((leaves.size, 4), value, np.float32)

        return evaluator

    states = [game.to_bytes() for game in positions(4, seed=5)]
    # All from playouts: what the evaluator says of values changes nothing.
    alone = [
        GuidedSearch(24, playout_mix=1.0, threads=t).run(states, constant(v), seed=4) for v, t in ((0.1, 1), (0.9, 3))
    ]
    np.testing.assert_array_equal(alone[0].visits, alone[1].visits)
    np.testing.assert_array_equal(alone[0].values, alone[1].values)
    assert not np.array_equal(GuidedSearch(24).run(states, constant(0.1), seed=4).values, alone[0].values)
    # One simulation judges the root alone: half the evaluator's 0.5, half one playout's rank
    # values, which are a match's ranks (1, 2/3, 1/3, 0 with shared places averaged).
    one = GuidedSearch(1, playout_mix=0.5).run(states, constant(0.5), seed=1)
    played = 2.0 * one.values - 0.5
    np.testing.assert_allclose(played.sum(axis=1), 2.0, atol=1e-5)
    assert ((played >= -1e-6) & (played <= 1 + 1e-6)).all() and not np.allclose(played, 0.5)
    with pytest.raises(ValueError, match="playout_mix"):
        GuidedSearch(4, playout_mix=1.5)


def test_an_evaluator_depth_hands_only_the_shallow_leaves_to_the_evaluator() -> None:
    states = [game.to_bytes() for game in positions(3, seed=2)]
    rows = []

    def counting(leaves: LeafBatch) -> tuple[np.ndarray, np.ndarray]:
        rows.append(leaves.size)
        return varied_evaluator(leaves)

    search = GuidedSearch(48, root="puct", max_children=8, evaluator_depth=0, playout_mix=1.0)
    out = search.run(states, counting, seed=3)
    # The roots in one round, then every simulation below them judged natively.
    assert rows == [3] and out.round_sizes.tolist() == [3]
    assert (out.simulations == 48).all()
    for k, state in enumerate(states):
        assert out.action[k] in legal(PyTessly.from_bytes(state))
    again = GuidedSearch(48, root="puct", max_children=8, evaluator_depth=0, playout_mix=1.0, threads=3)
    np.testing.assert_array_equal(again.run(states, varied_evaluator, seed=3).visits, out.visits)
    assert len(GuidedSearch(48, root="puct", evaluator_depth=1).run(states, varied_evaluator).round_sizes) > 1
    spec = parse_agent("guided:1400:evaluator_depth=0:max_children=16")
    assert spec.budget == {"simulations": 1400, "evaluator_depth": 0, "max_children": 16}
    assert make_agent("guided:8:evaluator_depth=0:max_children=4", seed=0)(PyTessly()) in legal(PyTessly())
    for bad in (-1, 1.5):
        with pytest.raises((ValueError, TypeError), match="evaluator_depth"):
            GuidedSearch(4, evaluator_depth=bad)
    with pytest.raises(ValueError, match="evaluator_depth"):
        parse_agent("guided:4:evaluator_depth=-2")
