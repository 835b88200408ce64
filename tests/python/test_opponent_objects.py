"""Agents given as objects (callables, batched choosers) and checkpoints as opponents of the
batched environments, and the refusal of an opponent's illegal choice."""

import numpy as np
import pytest
from test_registry import WEIGHTS, Lowest, replay_lowest

from tessly_rl import SelfPlayBatch, VectorEnv


def lowest_legal(observation):
    return int(observation.legal_actions()[0])


class BatchedLowest:
    """The lowest legal action of every game, chosen in one call per round."""

    def __init__(self):
        self.calls = 0

    def act_batch(self, observations, mask):
        self.calls += 1
        assert observations["board"].shape == (len(mask), 20, 20, 12)
        return mask.argmax(axis=1)


def play_checked(env, steps=30):
    """Random legal learner moves; after each, the state equals the replay in which every
    other seat plays its lowest legal action."""
    rng = np.random.default_rng(0)
    env.reset(seed=5)
    for _ in range(steps):
        actions = np.array([rng.choice(np.flatnonzero(m)) if m.any() else 0 for m in env.action_masks()])
        before = env.states()
        _, _, terminated, _, infos = env.step(actions)
        assert not infos["illegal_action"].any()
        for state_before, state_after, action, done in zip(before, env.states(), actions, terminated, strict=True):
            if not done:
                assert replay_lowest(state_before, int(action)) == state_after


@pytest.mark.parametrize("make", [lambda: lowest_legal, Lowest, BatchedLowest], ids=["lambda", "agent", "batched"])
def test_agent_objects_are_opponents(make):
    agent = make()
    play_checked(VectorEnv(3, opponents=agent, seat=0, autoreset_mode="Disabled"))
    if isinstance(agent, BatchedLowest):
        assert agent.calls > 0  # batched: one call per round, not one per game
    # Mixed with names, and in a self-play batch.
    batch = SelfPlayBatch(4, opponents={1: make(), 2: "greedy"})
    state = batch.reset(seed=2)
    for _ in range(40):
        assert set(state.current_player.tolist()) <= {0, 3}
        state = batch.step(state.legal_action_mask.argmax(axis=1))
        assert not state.illegal_action.any()


def test_a_checkpoint_is_a_batched_opponent():
    env = VectorEnv(4, opponents=("greedy", f"policy:{WEIGHTS}", "random"), seat=0)
    env.reset(seed=1)
    assert env._opponents.batched[2] is not None
    for _ in range(25):
        _, _, _, _, infos = env.step(env.action_masks().argmax(axis=1))
        assert not infos["illegal_action"].any() and (infos["seat"] == 0).all()
    with pytest.raises(ValueError, match="policy:"):
        VectorEnv(1, opponents=["greedy", "policy:", "greedy"])


def first_illegal(observation):
    return int(np.flatnonzero(~np.asarray(observation.action_mask, bool))[0])


class Cheater:
    name = "cheater"

    def act_batch(self, observations, mask):
        return (~mask).argmax(axis=1)


@pytest.mark.parametrize(
    ("opponent", "named"),
    [(first_illegal, "first_illegal"), (Cheater(), "cheater"), (lambda obs: 36400, "<lambda>")],
)
def test_an_illegal_choice_is_refused_naming_the_opponent_and_changes_nothing(opponent, named):
    env = VectorEnv(3, opponents=opponent, seat=0)
    observation, _ = env.reset(seed=3)
    states, masks = env.states(), env.action_masks().copy()
    with pytest.raises(ValueError, match=f"Opponent '{named}'.*not legal"):
        env.step(masks.argmax(axis=1))
    # The learner's move is put back with the rest: the env shows what it showed before.
    assert env.states() == states
    assert np.array_equal(env.action_masks(), masks)
    batch = SelfPlayBatch(2, opponents={1: opponent})
    state = batch.reset(seed=1)
    with pytest.raises(ValueError, match=named):
        batch.step(state.legal_action_mask.argmax(axis=1))


def test_what_is_no_opponent_is_refused():
    with pytest.raises(ValueError, match="agent name, an agent object"):
        VectorEnv(1, opponents=5)
    with pytest.raises(ValueError, match="Unknown agent"):
        VectorEnv(1, opponents=[lowest_legal, "nobody", "greedy"])
