"""The shipped trained agent "learned" and agents of trained weights ("policy:PATH"),
which play through numpy alone."""

import os
import re
import threading

import numpy as np
import pytest

from tessly_rl import Observation, PyTessly, make_agent, network, play_match
from tessly_rl.agents import learned
from tessly_rl.agents.learned import NumpyNet, choose_actions, shipped_weights
from tessly_rl.cli import main
from tessly_rl.facts import NUM_ACTIONS
from tessly_rl.observation import network_inputs

from conftest import play_random


def test_shipped_agent_beats_random():
    # A broken or mismatched weight file plays no better than random (about 0.5 here).
    ranks = []
    for match in range(8):
        seat = match % 4
        agents = [make_agent("random", 10 * match + s) for s in range(4)]
        agents[seat] = make_agent("learned")
        ranks.append(play_match(agents).outcome("rank")[seat])
    assert np.mean(ranks) >= 0.8, ranks


def test_shipped_weights_are_a_small_network():
    net = shipped_weights()
    assert net.hyper["conv_layers"] >= 1 and sum(a.size for a in net.w.values()) < 2_000_000


def shipped_arrays(**changes):
    """The shipped network's arrays as `numpy_weights` gives them, with `changes` (None drops one)."""
    net = shipped_weights()
    arrays = {f"hyper.{k}": np.array(v, np.int64) for k, v in net.hyper.items()} | dict(net.w)
    arrays.update(changes)
    return {k: v for k, v in arrays.items() if v is not None}


def write_truncated(path):
    np.savez_compressed(path, **shipped_arrays())
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def write_bomb(path, monkeypatch):
    # A member inflating to 8 MB from a few kB, against a cap patched down to 4 MB (the
    # shipped arrays alone fit in it).
    monkeypatch.setattr(network, "MAX_ARRAY_BYTES", 4 << 20)
    np.savez_compressed(path, **shipped_arrays(**{"stem.bias": np.zeros(1 << 21, np.float32)}))


BROKEN_FILES = {
    "missing": (lambda p, m: None, "No network weights"),
    "not a zip": (lambda p, m: p.write_bytes(b"not a zip file"), "not an .npz archive"),
    "truncated": (lambda p, m: write_truncated(p), "not an .npz archive|cannot be read"),
    "missing array": (lambda p, m: np.savez(p, **shipped_arrays(**{"constants.bias": None})), "missing constants.bias"),
    "unknown array": (lambda p, m: np.savez(p, **shipped_arrays(extra=np.zeros(3))), "does not have: extra"),
    "wrong shape": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"stem.bias": np.zeros(63, np.float32)})),
        r"stem.bias has shape \(63,\), not \(64,\)",
    ),
    "wrong dtype": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"stem.bias": np.zeros(64, np.int32)})),
        "stem.bias is int32, not floating point",
    ),
    "object array": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"stem.bias": np.array([{}], dtype=object)})),
        "not numbers",
    ),
    "non-finite": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"value_out.bias": np.full(4, np.nan, np.float32)})),
        "value_out.bias holds values that are not finite",
    ),
    "huge hyper-parameter": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"hyper.conv_layers": np.array(10**9)})),
        "conv_layers must be a whole number in 1..128",
    ),
    "unknown hyper-parameter": (
        lambda p, m: np.savez(p, **shipped_arrays(**{"hyper.dropout": np.array(1)})),
        "unknown hyper-parameters dropout",
    ),
    "zip bomb": (write_bomb, r"inflate to [\d,]+ bytes, more than 4,194,304"),
    "directory": (lambda p, m: p.mkdir(), "it is a directory"),
    "FIFO": (lambda p, m: os.mkfifo(p), "it is a FIFO"),
}


@pytest.mark.parametrize("case", list(BROKEN_FILES))
def test_broken_weight_files_are_refused_at_load(tmp_path, monkeypatch, case):
    make, message = BROKEN_FILES[case]
    path = tmp_path / "weights.npz"
    make(path, monkeypatch)
    outcome = []

    def load():
        try:
            make_agent(f"policy:{path}")
        except ValueError as error:
            outcome.append(str(error))

    # In a thread with a bounded wait: a loader that opened a FIFO to read would block.
    thread = threading.Thread(target=load, daemon=True)
    thread.start()
    thread.join(timeout=20)
    assert not thread.is_alive(), "the load blocked"
    assert len(outcome) == 1 and str(path) in outcome[0] and "\n" not in outcome[0]
    assert re.search(message, outcome[0]), outcome[0]


def test_command_line_refuses_a_broken_weight_file_in_one_line(capsys, tmp_path):
    path = tmp_path / "weights.npz"
    write_truncated(path)
    with pytest.raises(SystemExit) as exit_info:
        main(["--agents", f"policy:{path},greedy,greedy,greedy"])
    err = capsys.readouterr().err
    assert exit_info.value.code == 2 and "Traceback" not in err
    assert [line for line in err.splitlines() if str(path) in line and "not an .npz archive" in line]


def test_choices_are_legal_whatever_the_logits():
    rng = np.random.default_rng(0)
    mask = rng.random((6, NUM_ACTIONS)) < 0.01
    mask[5] = False
    mask[4] = False
    mask[4, [7, 9, 11]] = True
    # The illegal actions have the highest logits; row 4's legal ones tie exactly.
    logits = np.where(mask, rng.normal(size=mask.shape), 50.0).astype(np.float32)
    logits[4, [7, 9, 11]] = 1.0
    for seed in (None, 1, 2):
        generator = None if seed is None else np.random.default_rng(seed)
        for sample in (None, np.ones(6, np.bool_)):
            actions = choose_actions(logits, mask, generator, sample if generator is not None else None)
            assert all(mask[row, action] for row, action in enumerate(actions[:5])) and actions[5] == 0
    assert choose_actions(logits, mask)[4] == 7  # unseeded: the lowest of the tied
    # Rows of many exact ties and of none legal, beside each other: the lowest index of each
    # row's legal maximum, as a dense argmax finds it.
    small = rng.integers(-2, 3, (40, NUM_ACTIONS)).astype(np.float32)
    sparse = rng.random(small.shape) < rng.random((40, 1)) * 0.002
    expected = np.where(sparse.any(axis=1), np.where(sparse, small, -np.inf).argmax(axis=1), 0)
    assert np.array_equal(choose_actions(small, sparse), expected) and not sparse.any(axis=1).all()
    tied = {int(choose_actions(logits, mask, np.random.default_rng(seed))[4]) for seed in range(20)}
    assert tied == {7, 9, 11}
    # Samples follow the softmax over the legal actions.
    two = np.zeros((1, NUM_ACTIONS), np.bool_)
    two[0, [3, 5]] = True
    pair = np.zeros((1, NUM_ACTIONS), np.float32)
    pair[0, 5] = np.log(3.0)
    draws = [int(choose_actions(pair, two, rng, np.ones(1, np.bool_))[0]) for _ in range(2000)]
    assert abs(draws.count(5) / 2000 - 0.75) < 0.04


@pytest.mark.parametrize("bad", [np.nan, -np.inf, np.inf])
def test_non_finite_outputs_are_refused_never_played(bad):
    net = NumpyNet(shipped_arrays())
    # What overflowing weights give: the checked weights are finite, the outputs not.
    net.w["policy_head.bias"] = np.full_like(net.w["policy_head.bias"], bad)
    agent = learned.PolicyAgent(net, "broken", seed=3)
    game = PyTessly()
    observation = Observation(game.observe(game.agent_selection))
    with pytest.raises(ValueError, match="not finite"):
        agent(observation)
    mask = observation.action_mask.view(np.bool_)[None]
    compact = {
        "board": network_inputs(observation)[0],
        "pieces": observation.pieces[None],
        "done": observation.done[None],
    }
    with pytest.raises(ValueError, match="not finite"):
        agent.act_batch(compact, mask)


def test_network_opponents_with_non_finite_outputs_stop_a_vector_env(monkeypatch):
    pytest.importorskip("gymnasium")
    from tessly_rl import VectorEnv

    net = NumpyNet(shipped_arrays())
    net.w["policy_head.bias"] = np.full_like(net.w["policy_head.bias"], -np.inf)
    monkeypatch.setattr(learned, "_SHIPPED", net)
    env = VectorEnv(2, opponents="learned", seat=1)
    with pytest.raises(ValueError, match="not finite"):
        env.reset(seed=0)


def test_seeds_vary_the_games_of_network_agents():
    def game(seeds):
        return play_match([make_agent("learned", seed) for seed in seeds]).to_bytes()

    assert game((1, 2, 3, 4)) == game((1, 2, 3, 4))
    assert len({game((1, 2, 3, 4)), game((5, 6, 7, 8)), game((9, 10, 11, 12))}) == 3
    # Unseeded, a network plays its likeliest moves: always the same game.
    assert game((None,) * 4) == game((None,) * 4)
    agent = make_agent("learned", 7)
    first = play_match([agent, make_agent("learned", 8), make_agent("learned", 9), make_agent("learned", 10)])
    agent.reset(7)
    again = play_match([agent, make_agent("learned", 8), make_agent("learned", 9), make_agent("learned", 10)])
    assert first.to_bytes() == again.to_bytes()


def test_command_line_plays_learned_and_refuses_a_missing_policy(capsys, tmp_path):
    assert main(["--agents", "learned,greedy,random,greedy", "--seed", "3"]) == 0
    assert "learned" in capsys.readouterr().out
    with pytest.raises(SystemExit) as exit_info:
        main(["--agents", f"policy:{tmp_path / 'none.npz'}"])
    assert exit_info.value.code == 2 and "No network weights" in capsys.readouterr().err


def first_legal(observation):
    legal = observation.legal_actions()
    return int(legal[0]) if legal.size else None


@pytest.mark.parametrize("observation", ["full", "compact"])
def test_vector_env_plays_network_opponents_as_the_agent_does(observation):
    pytest.importorskip("gymnasium")
    from tessly_rl import VectorEnv

    # Deterministic on both sides: the learner's lowest legal action against unseeded
    # "learned" at every other seat (a reset without a seed leaves them unseeded), so the
    # batched games must end exactly as play_match's match.
    for seat in (0, 3):
        env = VectorEnv(2, opponents="learned", seat=seat, observation=observation)
        env.reset()
        scores = None
        for _ in range(40):
            actions = env.action_masks().argmax(axis=1)
            _, _, terminated, _, infos = env.step(actions)
            if terminated.all():
                scores = infos["scores"]
                break
        agents = [make_agent("learned")] * 4
        agents[seat] = first_legal
        expected = play_match(agents).scores
        assert scores is not None and [list(row) for row in scores] == [list(expected)] * 2


def test_seeded_batched_choices_equal_single_ones():
    # A seeded agent's draws depend on the seed and the position only: the batched path
    # (VectorEnv opponents) and single calls choose alike, in any order.
    rng = np.random.default_rng(4)
    games = [play_random(PyTessly(), rng, plies) for plies in (0, 0, 1, 4, 9)]
    observations = [Observation(game.observe(game.agent_selection)) for game in games]
    compact = {
        "board": np.concatenate([network_inputs(o)[0] for o in observations]),
        "pieces": np.stack([o.pieces for o in observations]),
        "done": np.stack([o.done for o in observations]),
    }
    mask = np.stack([o.action_mask.view(np.bool_) for o in observations])
    for seed in (1, 2, 3):
        agent = make_agent("learned", seed)
        batched = agent.act_batch(compact, mask)
        single = [agent(o) for o in reversed(observations)][::-1]
        assert batched.tolist() == single and all(mask[i, a] for i, a in enumerate(batched))


@pytest.mark.parametrize("threads", [1, 2])
def test_batched_forward_equals_the_forward_of_each_position(threads):
    rng = np.random.default_rng(5)
    observations = [
        Observation.of(game, game.agent_selection) for game in (play_random(PyTessly(), rng, p) for p in (0, 3, 8, 20))
    ]
    inputs = [network_inputs(o) for o in observations]
    net = NumpyNet(shipped_arrays(), threads=threads)
    logits, values = net.forward(np.concatenate([i[0] for i in inputs]), np.concatenate([i[1] for i in inputs]))
    assert logits.shape == (4, NUM_ACTIONS) and values.shape == (4, 4)
    for row, (board, constants) in enumerate(inputs):
        one_logits, one_value = NumpyNet(shipped_arrays()).forward(board, constants)
        np.testing.assert_allclose(logits[row], one_logits[0], rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(values[row], one_value[0], rtol=1e-4, atol=1e-4)
    with pytest.raises(ValueError, match="threads"):
        NumpyNet(shipped_arrays(), threads=0)


def test_a_batch_larger_than_a_chunk_equals_its_parts():
    # Batches go through the layers in chunks of positions: the rows of a batch of 19 (two
    # whole chunks and a part) are those of the positions alone.
    rng = np.random.default_rng(9)
    boards = rng.integers(0, 2, (19, 20, 20, 12), dtype=np.uint8)
    constants = rng.integers(0, 2, (19, 88), dtype=np.uint8)
    net = NumpyNet(shipped_arrays())
    logits, values = net.forward(boards, constants)
    for row in (0, 7, 8, 15, 16, 18):
        one_logits, one_value = net.forward(boards[row : row + 1], constants[row : row + 1])
        np.testing.assert_allclose(logits[row], one_logits[0], rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(values[row], one_value[0], rtol=1e-4, atol=1e-4)


def test_backend_torch_is_refused_without_torch_and_auto_falls_back(monkeypatch):
    import importlib.util

    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "torch" else find_spec(name, *a))
    with pytest.raises(ValueError, match="backend='torch' needs torch"):
        NumpyNet(shipped_arrays(), backend="torch")
    net = NumpyNet(shipped_arrays(), backend="auto")
    assert net.backend == "numpy"


@pytest.mark.parametrize("env_kind", ["vector", "selfplay"])
def test_network_opponents_move_alike_batched_on_threads_and_one_game_at_a_time(env_kind):
    # One forward pass over every game on three threads (52 games: more than one chunk of
    # either backend), against the same agent called game by game (an agent callable has no
    # batched chooser): the same moves, so the same positions at every step. Game i's
    # learner plays its i-th legal action, so that the games differ. Both opponents are
    # given as objects, which a seeded reset leaves unseeded.
    pytest.importorskip("gymnasium")
    from tessly_rl import SelfPlayBatch, VectorEnv

    agent = make_agent("learned")

    def one_at_a_time(observation):
        return agent(observation)

    def make(opponent, threads):
        if env_kind == "vector":
            return VectorEnv(52, opponents=opponent, observation="compact", threads=threads)
        return SelfPlayBatch(52, opponents={1: opponent, 3: opponent}, observation="compact", threads=threads)

    runs = []
    for opponent, threads in ((agent, 3), (one_at_a_time, 1)):
        env = make(opponent, threads)
        boards = []
        state = env.reset(seed=7)
        for _ in range(8):
            mask = env.action_masks() if env_kind == "vector" else state.legal_action_mask
            state = env.step(
                [np.flatnonzero(row)[i % max(1, row.sum())] if row.any() else 0 for i, row in enumerate(mask)]
            )
            boards.append((state[0] if env_kind == "vector" else state.observation)["board"].copy())
        runs.append(np.stack(boards))
    assert runs[0].any() and np.array_equal(runs[0], runs[1])


def test_a_network_copied_through_pickle_plays_alike():
    import pickle

    net = NumpyNet(shipped_arrays(), threads=2)
    board = np.random.default_rng(2).integers(0, 2, (12, 20, 20, 12), dtype=np.uint8)
    constants = np.random.default_rng(3).integers(0, 2, (12, 88), dtype=np.uint8)
    logits, _ = net.forward(board, constants)  # builds the pools (and a torch copy where installed)
    copy = pickle.loads(pickle.dumps(net))
    np.testing.assert_allclose(copy.forward(board, constants)[0], logits, rtol=1e-5, atol=1e-5)
