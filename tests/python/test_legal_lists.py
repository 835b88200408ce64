"""Legal actions as index lists and as bits: every form a batch or a single game gives
holds exactly the dense mask's entries."""

import copy
import pickle

import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

from tessly_rl import Observation, PyTessly, SelfPlayBatch, VectorEnv, _batch, legal_actions
from tessly_rl._batch import GameBatch
from tessly_rl.envs._batch_outputs import OUTPUT_NAMES, Outputs, dense_mask, legal_lists
from tessly_rl.facts import NUM_ACTIONS
from tessly_rl.record import RecordingGame
from tessly_rl.turns import pass_done_seats

STALE = 12345  # what the list rows hold before a call: entries past a list's end keep it


def check_forms(out, rows=None):
    """The lists, counts and bits of out equal its dense mask, row by row."""
    mask = out.action_mask.view(np.bool_)
    unpacked = np.unpackbits(out.packed_mask, axis=1, bitorder="little").view(np.bool_)
    np.testing.assert_array_equal(unpacked, mask)
    for i in range(mask.shape[0]) if rows is None else rows:
        count = int(out.legal_counts[i])
        np.testing.assert_array_equal(out.legal_actions[i, :count], np.flatnonzero(mask[i]))
        if count < out.legal_actions.shape[1]:
            assert out.legal_actions[i, count] == -1
    np.testing.assert_array_equal(out.legal_counts, mask.sum(axis=1))


def random_from_lists(rng, actions, counts):
    slots = (rng.random(counts.shape[0]) * counts).astype(np.intp)
    return np.maximum(actions[np.arange(counts.shape[0]), slots], 0).astype(np.int64)


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("autoreset", ["next_step", "same_step", "off"])
def test_batch_lists_and_bits_equal_the_mask(compact, autoreset):
    batch = GameBatch(12, controllers=("caller", "random", "caller", "greedy"), compact=compact, autoreset=autoreset)
    out = Outputs().allocated(batch, OUTPUT_NAMES)
    out.legal_actions[...] = STALE
    batch.reset(out, seed=4)
    rng = np.random.default_rng(4)
    longest = 0
    for _ in range(90):
        check_forms(out)
        longest = max(longest, int(out.legal_counts.max()))
        if autoreset == "off" and out.terminated.any():
            batch.reset(out, which=out.terminated.copy())
            check_forms(out)
        batch.step(random_from_lists(rng, out.legal_actions, out.legal_counts), out)
    assert longest > 150


@pytest.mark.parametrize("observation", ["full", "compact"])
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED])
def test_vector_env_lists_equal_the_mask_of_a_mask_only_twin(observation, mode):
    def make(legal):
        return VectorEnv(
            6, opponents="random", observation=observation, autoreset_mode=mode, legal_actions=legal, mask_in_info=True
        )

    lists_env, mask_env = make(("list", "packed")), make("mask")
    _, infos = lists_env.reset(seed=8)
    _, twin_infos = mask_env.reset(seed=8)
    rng = np.random.default_rng(8)
    for _ in range(70):
        actions, counts = lists_env.legal_action_lists()
        mask = mask_env.action_masks()
        assert infos["legal_actions"] is actions and "action_mask" not in infos
        np.testing.assert_array_equal(dense_mask(actions, counts, NUM_ACTIONS), mask)
        np.testing.assert_array_equal(lists_env.action_masks(), mask)  # built from the lists
        np.testing.assert_array_equal(np.unpackbits(lists_env.packed_masks(), axis=1, bitorder="little"), mask)
        flat, offsets = legal_lists(actions, counts)
        np.testing.assert_array_equal(flat, np.nonzero(mask)[1])
        np.testing.assert_array_equal(np.diff(offsets), mask.sum(axis=1))
        chosen = random_from_lists(rng, actions, counts)
        if mode == AutoresetMode.DISABLED:
            ended = counts == 0
            if ended.any():
                _, infos = lists_env.reset(options={"reset_mask": ended})
                _, twin_infos = mask_env.reset(options={"reset_mask": ended})
                continue
        _, _, _, _, infos = lists_env.step(chosen)
        mask_env.step(chosen)


def test_self_play_lists_match_the_mask_and_python_opponents_still_get_it():
    lists = SelfPlayBatch(5, observation="compact", legal_actions="list")
    both = SelfPlayBatch(5, observation="compact", legal_actions=("mask", "list"), opponents={2: "learned"})
    state, twin = lists.reset(seed=1), both.reset(seed=1)
    assert state.legal_action_mask is None and state.packed_mask is None
    rng = np.random.default_rng(1)
    for _ in range(60):
        assert state.legal_actions is not None and state.legal_counts is not None
        assert twin.legal_action_mask is not None and twin.legal_actions is not None
        np.testing.assert_array_equal(
            dense_mask(twin.legal_actions, twin.legal_counts, NUM_ACTIONS), twin.legal_action_mask
        )
        state = lists.step(random_from_lists(rng, state.legal_actions, state.legal_counts))
        twin = both.step(random_from_lists(rng, twin.legal_actions, twin.legal_counts))


def test_options_and_a_list_over_its_capacity():
    with pytest.raises(ValueError, match="legal-action form"):
        VectorEnv(2, legal_actions="dense")
    with pytest.raises(ValueError, match="at least one"):
        SelfPlayBatch(2, legal_actions=())
    with pytest.raises(ValueError, match="legal_capacity"):
        GameBatch(2, legal_capacity=0)
    env = VectorEnv(2, legal_actions="mask")
    env.reset(seed=0)
    with pytest.raises(RuntimeError, match="list"):
        env.legal_action_lists()
    with pytest.raises(RuntimeError, match="packed"):
        env.packed_masks()
    # A seat's first move has 58 placements: a capacity of 58 holds it exactly, with no
    # room for the -1, and one below refuses the reset.
    exact = SelfPlayBatch(3, legal_actions="list", legal_capacity=58).reset(seed=0)
    assert exact.legal_actions is not None and (exact.legal_counts == 58).all() and (exact.legal_actions >= 0).all()
    with pytest.raises(ValueError, match="capacity of 57"):
        SelfPlayBatch(3, legal_actions="list", legal_capacity=57).reset(seed=0)
    # A step into a position over the capacity is refused, and the arrays written in
    # place (copy=False) hold what they held: the lists up to their -1, counts, boards.
    small = SelfPlayBatch(3, legal_actions="list", legal_capacity=100, copy=False, observation="compact")
    state = small.reset(seed=0)
    rng = np.random.default_rng(0)
    for _ in range(80):
        assert state.legal_actions is not None and state.legal_counts is not None
        counts = state.legal_counts.copy()
        lists = [state.legal_actions[i, : counts[i] + 1].copy() for i in range(3)]
        assert isinstance(state.observation, dict)
        board, observer = state.observation["board"].copy(), state.current_player.copy()
        try:
            state = small.step(random_from_lists(rng, state.legal_actions, counts))
        except ValueError as error:
            assert "capacity of 100" in str(error)
            np.testing.assert_array_equal(state.legal_counts, counts)
            for i in range(3):
                np.testing.assert_array_equal(state.legal_actions[i, : counts[i] + 1], lists[i])
            np.testing.assert_array_equal(state.observation["board"], board)
            np.testing.assert_array_equal(state.current_player, observer)
            return
    pytest.fail("no position had more than 100 legal actions")


def test_single_game_lists_equal_the_mask():
    rng = np.random.default_rng(3)
    for _ in range(3):
        game = PyTessly()
        while True:
            pass_done_seats(game)
            if game.is_over:
                assert legal_actions(game).size == 0
                break
            seat = game.agent_selection
            mask = np.frombuffer(game.observe(seat).action_mask, np.uint8)
            expected = np.flatnonzero(mask)
            fast = legal_actions(game)
            assert fast.dtype == np.int32
            np.testing.assert_array_equal(fast, expected)
            # The wrapped observation lists them without its mask, and from it once read.
            observation = Observation(game.observe(seat))
            np.testing.assert_array_equal(observation.legal_actions(), expected)
            np.testing.assert_array_equal(observation.action_mask, mask)
            np.testing.assert_array_equal(observation.legal_actions(), expected)
            # Another seat's view: its own legal actions, in its own frame.
            other = Observation(game.observe((seat + 1) % 4))
            np.testing.assert_array_equal(other.legal_actions(), np.flatnonzero(other.action_mask))
            game.step(int(rng.choice(fast)))


def test_single_game_lists_follow_every_game_they_are_handed():
    """The list read from a game in place is that of its mask for the game itself, its
    copies and restores, a wrapper listed through its saved state and a done seat not yet
    passed, and a copy made before a step still lists its own position after it."""
    rng = np.random.default_rng(11)
    done_seats = 0
    for _ in range(2):
        game = PyTessly()
        while not game.is_over:
            expected = np.flatnonzero(np.frombuffer(game.observe(game.agent_selection).action_mask, np.uint8))
            before = game.copy()
            twins = (game, before, copy.deepcopy(game), PyTessly.from_bytes(game.to_bytes()))
            for twin in (*twins, pickle.loads(pickle.dumps(game)), RecordingGame(game.copy())):
                listed = legal_actions(twin)
                assert listed.dtype == np.int32
                np.testing.assert_array_equal(listed, expected)
            np.testing.assert_array_equal(
                np.frombuffer(_batch.legal_actions_of_state(game.to_bytes()), np.int32), expected
            )
            moves = legal_actions(game)
            moves[:] = -1  # a new array each call: writing to one changes no later list
            moves = legal_actions(game)
            done_seats += moves.size == 0
            game.step(int(rng.choice(moves)) if moves.size else None)
            np.testing.assert_array_equal(legal_actions(before), expected)
        assert legal_actions(game).size == 0
    assert done_seats > 0


def test_single_game_functions_refuse_anything_but_a_game():
    for function in (_batch.legal_actions_of_game, _batch.pass_done_seats):
        with pytest.raises(TypeError, match="needs a PyTessly, got bytes"):
            function(PyTessly().to_bytes())
    with pytest.raises(TypeError, match="needs a PyTessly, got RecordingGame"):
        _batch.legal_actions_of_game(RecordingGame())


def test_legal_categorical_from_lists_equals_it_from_masks():
    torch = pytest.importorskip("torch")
    from tessly_rl.torch import LegalCategorical

    batch = SelfPlayBatch(6, legal_actions=("mask", "list"), copy=False)
    state = batch.reset(seed=2)
    rng = np.random.default_rng(2)
    for _ in range(30):
        state = batch.step(random_from_lists(rng, state.legal_actions, state.legal_counts))
    mask = torch.from_numpy(state.legal_action_mask.copy())
    actions = torch.from_numpy(state.legal_actions.copy())
    counts = torch.from_numpy(state.legal_counts.copy())
    # A done seat's row: no legal action, its list just the -1 (and stale entries after it).
    mask[2] = False
    actions[2, 0], actions[2, 1:] = -1, 5
    counts[2] = 0
    logits = torch.randn(6, NUM_ACTIONS, generator=torch.Generator().manual_seed(0), requires_grad=True)
    dense = LegalCategorical(logits, mask)
    for lists in (LegalCategorical(logits, actions=actions, counts=counts), LegalCategorical(logits, actions=actions)):
        torch.testing.assert_close(lists.log_probs, dense.log_probs, rtol=0, atol=0)
        torch.testing.assert_close(lists.entropy(), dense.entropy(), rtol=0, atol=0)
        samples = lists.sample(torch.Generator().manual_seed(7))
        assert torch.equal(samples, dense.sample(torch.Generator().manual_seed(7)))
        assert samples[2] == 0 and bool(mask[torch.arange(6) != 2, samples[torch.arange(6) != 2]].all())
        torch.testing.assert_close(lists.log_prob(samples), dense.log_prob(samples), rtol=0, atol=0)
        (grad_lists,) = torch.autograd.grad(lists.log_prob(samples).sum(), logits)
        (grad_dense,) = torch.autograd.grad(dense.log_prob(samples).sum(), logits, retain_graph=True)
        torch.testing.assert_close(grad_lists, grad_dense, rtol=0, atol=0)
    with pytest.raises(ValueError, match="either mask or actions"):
        LegalCategorical(logits, mask, actions=actions)
    with pytest.raises(ValueError, match="counts must be in"):
        LegalCategorical(logits, actions=actions, counts=counts + actions.shape[1])


def test_single_game_envs_put_the_list_in_info_when_asked():
    from tessly_rl.envs.aec import raw_env
    from tessly_rl.envs.single_agent import SingleAgentEnv

    env = SingleAgentEnv(legal_in_info=True)
    _, info = env.reset(seed=0)
    for _ in range(5):
        np.testing.assert_array_equal(info["legal_actions"], np.flatnonzero(info["action_mask"]))
        _, _, terminated, _, info = env.step(int(info["legal_actions"][-1]))
        assert not terminated
    assert "legal_actions" not in SingleAgentEnv().reset(seed=0)[1]

    aec = raw_env(legal_in_info=True)
    aec.reset()
    for _ in range(12):
        agent = aec.agent_selection
        observation, _, _, _, info = aec.last()
        np.testing.assert_array_equal(info["legal_actions"], np.flatnonzero(observation["action_mask"]))
        aec.step(int(info["legal_actions"][0]))
        assert "legal_actions" not in aec.infos[agent] or aec.agent_selection == agent
