"""The native search policies from Python: the lookahead against a slow reading of its
evaluation, and the teachers' labels of the batched environments."""

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from tessly_rl import Observation, PyTessly, SelfPlayBatch, VectorEnv
from tessly_rl.observation import ACTION_SIZE


def random_legal(masks, rng):
    return np.array([rng.choice(legal) if (legal := np.flatnonzero(row)).size else 0 for row in masks])


def slow_lookahead_values(game: PyTessly) -> dict[int, int]:
    """Every legal action of the mover valued the slow way: copy the game, place, then 100 x
    the piece's size + the mover's attach corners - all opponents' attach corners."""
    seat = game.agent_selection
    values = {}
    for action in Observation.of(game, seat).legal_actions():
        after = game.copy()
        after.step(int(action))
        corners = Observation.of(after, seat).corners.reshape(4, -1).sum(axis=1).astype(int)
        values[int(action)] = 100 * int(ACTION_SIZE[action]) + corners[0] - corners[1:].sum()
    return values


def test_lookahead_teacher_picks_in_the_best_set_of_the_slow_reading():
    n, rng = 6, np.random.default_rng(5)
    batch = SelfPlayBatch(n, threads=2)
    state = batch.reset(seed=2)
    checked = 0
    for step in range(60):
        if step % 12 == 5:
            chosen = batch.teacher_actions("lookahead", seed=step)
            for i, data in enumerate(batch.states()):
                values = slow_lookahead_values(PyTessly.from_bytes(data))
                best = max(values.values())
                assert values[int(chosen[i])] == best, f"game {i} at step {step}"
                checked += 1
        state = batch.step(random_legal(state.legal_action_mask, rng))
    assert checked == 5 * n


@pytest.mark.parametrize("name", ["random", "greedy", "lookahead"])
def test_teacher_actions_are_legal_and_leave_seeded_trajectories_alone(name):
    def run(with_teacher: bool) -> list[list[bytes]]:
        env = VectorEnv(
            5, opponents=("lookahead", "greedy", "random"), threads=2, autoreset_mode=AutoresetMode.DISABLED
        )
        env.reset(seed=11)
        rng = np.random.default_rng(0)
        seen = []
        for _ in range(30):
            masks = env.action_masks()
            if with_teacher:
                labels = env.teacher_actions(name)
                assert labels.shape == (5,) and labels.dtype == np.int64
                for i, label in enumerate(labels):
                    live = masks[i].any()
                    assert (label == -1) == (not live)
                    assert not live or masks[i, label]
            env.step(random_legal(masks, rng))
            seen.append(env.states())
        return seen

    assert run(True) == run(False)


def test_teacher_actions_are_seeded_and_refuse_unknown_names():
    env = VectorEnv(8, threads=3)
    env.reset(seed=4)
    first = env.teacher_actions("random", seed=9)
    np.testing.assert_array_equal(first, env.teacher_actions("random", seed=9))
    # Without a seed, a stream restarted by reset(seed=...).
    env.reset(seed=4)
    unseeded = env.teacher_actions("random")
    env.reset(seed=4)
    np.testing.assert_array_equal(unseeded, env.teacher_actions("random"))
    with pytest.raises(ValueError, match="'random', 'greedy', 'lookahead'"):
        env.teacher_actions("best")
    with pytest.raises(RuntimeError, match="reset"):
        SelfPlayBatch(2).teacher_actions("greedy")
