"""Batches that branch: saved games restored into `GameBatch`, `SelfPlayBatch` and
`VectorEnv` play on as the originals, and a refused restore changes nothing."""

import numpy as np
import pytest

from tessly_rl import PyTessly, SelfPlayBatch, VectorEnv


def random_legal(masks, rng):
    return np.array([rng.choice(np.flatnonzero(m)) for m in masks])


def assert_same_state(a, b):
    assert np.array_equal(a.current_player, b.current_player)
    for key in a.observation:
        assert np.array_equal(a.observation[key], b.observation[key]), key
    for field in ("legal_action_mask", "rewards", "terminated", "illegal_action"):
        assert np.array_equal(getattr(a, field), getattr(b, field)), field


def test_a_restored_self_play_batch_steps_as_the_original():
    rng = np.random.default_rng(1)
    original = SelfPlayBatch(3, observation="compact", threads=2)
    state = original.reset(seed=4)
    for _ in range(12):
        state = original.step(random_legal(state.legal_action_mask, rng))
    branch = SelfPlayBatch(3, observation="compact")
    branch.reset(seed=99)
    assert_same_state(branch.restore(original.states()), state)
    ended = False
    for _ in range(90):  # past the end of every match: the restarted games match too
        actions = random_legal(state.legal_action_mask, rng)
        state, other = original.step(actions), branch.step(actions)
        assert_same_state(other, state)
        ended |= bool(state.terminated.any())
    assert ended


def test_branching_one_position_into_chosen_games():
    batch = SelfPlayBatch(4)
    state = batch.reset(seed=2)
    state = batch.step(state.legal_action_mask.argmax(axis=1))
    root = batch.states()[1]
    which = np.array([True, False, True, True])
    before = batch.states()
    branched = batch.restore([root] * 3, which=which)
    assert batch.states() == [root, before[1], root, root]
    assert np.array_equal(branched.observation[0], branched.observation[2])
    assert np.array_equal(branched.observation[1], state.observation[1])
    assert not branched.terminated.any() and not branched.rewards.any()


def test_a_restored_vector_env_steps_as_the_original_with_its_seats():
    rng = np.random.default_rng(3)

    def lowest(observation):
        return int(observation.legal_actions()[0])

    original = VectorEnv(4, opponents=lowest, observation="compact")
    observation, infos = original.reset(seed=8)
    for _ in range(6):
        observation, *_, infos = original.step(random_legal(original.action_masks(), rng))
    branch = VectorEnv(4, opponents=lowest, observation="compact")
    branch.reset(seed=1)
    restored, restored_infos = branch.restore(original.states(), seats=infos["seat"])
    assert np.array_equal(restored_infos["seat"], infos["seat"])
    for key in observation:
        assert np.array_equal(restored[key], observation[key])
    # Up to the step that ends the first episodes (the next ones draw their seats from
    # each batch's own generators).
    for _ in range(30):
        actions = random_legal(original.action_masks(), rng)
        first, second = original.step(actions), branch.step(actions)
        for key in first[0]:
            assert np.array_equal(first[0][key], second[0][key])
        assert np.array_equal(first[1], second[1]) and np.array_equal(first[2], second[2])
        if first[2].any():
            break
    assert first[2].any() and first[4]["scores"][first[2]].any()


def test_a_bad_restore_is_refused_and_changes_nothing():
    env = VectorEnv(3, opponents="greedy", seat=0)
    observation, _ = env.reset(seed=5)
    states, masks = env.states(), env.action_masks().copy()
    native_to_move = PyTessly()
    native_to_move.step(int(np.flatnonzero(np.frombuffer(native_to_move.observe(0).action_mask, np.uint8))[0]))
    broken = bytearray(states[1])
    broken[0] ^= 0xFF
    cases = [
        ([states[0], bytes(broken), states[2]], "State 1 .*not a saved game"),
        ([states[0], states[1], native_to_move.to_bytes()], "seat 1 to move, which a native policy plays"),
        (states[:2], "needs 3 states"),
        ([states[0], b"short", states[2]], r"states\[1\] must be one saved game"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError, match=message):
            env.restore(bad)
    with pytest.raises(ValueError, match="fixed seat"):
        env.restore(states, seats=[1, 1, 1])
    with pytest.raises(ValueError, match="which must be a bool array"):
        env.restore(states, which=np.ones(2, bool))
    with pytest.raises(TypeError, match="states must be bytes"):
        env.restore(42)
    assert env.states() == states and np.array_equal(env.action_masks(), masks)
    with pytest.raises(RuntimeError, match="reset"):
        VectorEnv(1).restore(states[:1])
    # A same-step batch never holds a finished match.
    batch = SelfPlayBatch(1)
    batch.reset(seed=1)
    over = PyTessly()
    while not over.is_over:
        mask = np.frombuffer(over.observe(over.agent_selection).action_mask, np.uint8)
        over.step(int(np.flatnonzero(mask)[0]) if mask.any() else None)
    with pytest.raises(ValueError, match="finished match"):
        batch.restore([over.to_bytes()])
