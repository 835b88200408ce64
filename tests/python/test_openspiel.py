"""The game inside OpenSpiel. Runs where the "openspiel" extra is installed; elsewhere it
skips."""

import pickle

import numpy as np
import pytest

pyspiel = pytest.importorskip("pyspiel")

from open_spiel.python.algorithms import mcts
from open_spiel.python.observation import make_observation

import tessly_rl.openspiel
from tessly_rl import Observation, PyTessly, pass_done_seats
from tessly_rl.board_text import SEAT_LETTERS
from tessly_rl.outcome import exact_outcome

GAME_FACTS = [
    # mode, utility kind, min, max, utility sum
    ("rank", pyspiel.GameType.Utility.CONSTANT_SUM, 0.0, 1.0, 2.0),
    ("win_share", pyspiel.GameType.Utility.CONSTANT_SUM, 0.0, 1.0, 1.0),
    ("score", pyspiel.GameType.Utility.GENERAL_SUM, -89.0, 20.0, None),
]


def load(mode=None):
    return pyspiel.load_game("tessly_rl" if mode is None else f"tessly_rl(reward_mode={mode})")


@pytest.mark.parametrize(("mode", "utility", "low", "high", "total"), GAME_FACTS)
def test_game_facts(mode, utility, low, high, total):
    game = load(mode)
    assert isinstance(game, tessly_rl.openspiel.TesslyGame)
    assert game.get_parameters() == {"reward_mode": mode}
    assert game.num_players() == 4 and game.num_distinct_actions() == 36400
    assert game.max_chance_outcomes() == 0 and game.max_game_length() == 84
    assert game.get_type().utility == utility
    assert (game.min_utility(), game.max_utility()) == (low, high)
    if total is not None:
        assert game.utility_sum() == total
    assert game.observation_tensor_shape() == [100, 20, 20]


def test_default_mode_is_rank_and_bad_parameters_are_refused():
    assert load().get_parameters() == {"reward_mode": "rank"}
    with pytest.raises(ValueError, match="Unknown reward mode 'Rank'"):
        load("Rank")
    with pytest.raises(pyspiel.SpielError, match="speed"):
        pyspiel.load_game("tessly_rl(speed=2)")
    with pytest.raises(ValueError, match="Unknown parameters"):
        tessly_rl.openspiel.TesslyGame({"speed": 2})


def _native_legal(game):
    return Observation.of(game, game.agent_selection).legal_actions().tolist()


@pytest.mark.parametrize(("mode", "seed"), [("rank", 1), ("score", 2), ("win_share", 3)])
def test_random_playout_agrees_with_native_game(mode, seed):
    """Plays random actions in OpenSpiel and in a native game side by side; every ply the
    mover and its legal actions agree, and the returns are the native outcome at the end."""
    rng = np.random.default_rng(seed)
    state = load(mode).new_initial_state()
    native = PyTessly()
    passes = 0
    while not state.is_terminal():
        passes += pass_done_seats(native)
        player = state.current_player()
        assert player == native.agent_selection and not native.terminations[player]
        legal = state.legal_actions()
        assert legal and legal == _native_legal(native)
        assert all(state.legal_actions(p) == [] for p in range(4) if p != player)
        assert state.returns() == [0.0] * 4 and state.rewards() == [0.0] * 4
        action = int(rng.choice(legal))
        state.apply_action(action)
        native.step(action)
    pass_done_seats(native)
    assert native.is_over and passes > 0
    assert state.current_player() == pyspiel.PlayerId.TERMINAL and state.legal_actions() == []
    assert len(state.history()) == native.ply
    assert state.returns() == exact_outcome(native, mode) == state.rewards()
    if mode == "score":
        assert state.returns() == [float(r) for r in native.rewards]


@pytest.mark.parametrize("mode", ["rank", "score"])
def test_openspiel_random_simulation_checks(mode):
    # OpenSpiel's own checker: legal actions, clones, serialization, observations and the
    # utility range at every step of random games.
    pyspiel.random_sim_test(load(mode), num_sims=2, serialize=True, verbose=False)


def _midgame(plies=20, seed=4):
    rng = np.random.default_rng(seed)
    state = load().new_initial_state()
    for _ in range(plies):
        state.apply_action(int(rng.choice(state.legal_actions())))
    return state


def test_clone_and_copies_are_independent():
    state = _midgame()
    saved, text, history = state.native_game().to_bytes(), str(state), state.history()
    clone = state.clone()
    assert clone.history() == history and clone.native_game().to_bytes() == saved
    clone.apply_action(clone.legal_actions()[0])
    assert clone.history() == [*history, clone.history()[-1]]
    state.native_game().step(state.legal_actions()[0])  # a copy: the state stays as it was
    assert state.native_game().to_bytes() == saved and str(state) == text and state.history() == history
    for copy in (
        pickle.loads(pickle.dumps(state)),
        pyspiel.deserialize_game_and_state(pyspiel.serialize_game_and_state(state.get_game(), state))[1],
    ):
        assert copy.native_game().to_bytes() == saved and copy.history() == history


def test_illegal_action_is_refused_and_changes_nothing():
    state = _midgame()
    saved, history = state.native_game().to_bytes(), state.history()
    legal = set(state.legal_actions())
    illegal = next(a for a in range(36400) if a not in legal)
    with pytest.raises(AssertionError, match="Invalid action"):
        state.apply_action(illegal)
    with pytest.raises(pyspiel.SpielError):
        state.apply_action(-1)
    assert state.native_game().to_bytes() == saved and state.history() == history


def test_new_initial_state_continues_a_copy_of_a_native_game():
    native = PyTessly()
    for _ in range(6):
        native.step(_native_legal(native)[-1])
    state = load().new_initial_state(native)
    native.step(_native_legal(native)[0])
    assert state.native_game().ply == 6 and state.current_player() == 6 % 4


def test_observation_tensor_is_the_observers_planes_channels_first():
    state = _midgame(plies=23)
    game = state.get_game()
    observation = make_observation(game)
    for player in (state.current_player(), (state.current_player() + 1) % 4):
        planes = Observation.of(state.native_game(), player).planes().transpose(2, 0, 1).astype(np.float32)
        tensor = np.asarray(state.observation_tensor(player), dtype=np.float32).reshape(100, 20, 20)
        assert np.array_equal(tensor, planes)
        observation.set_from(state, player)
        assert np.array_equal(observation.dict["observation"], planes)
    text = str(state)
    assert state.observation_string(0) == text
    lines = text.splitlines()
    assert lines[-1] == f"seat {state.current_player()} to move, ply 23"
    # The board rows show each seat's cells under its letter.
    cells = Observation.of(state.native_game(), 0).observation.reshape(4, -1).sum(axis=1)
    assert [sum(row.count(f" {letter}") for row in lines[2:22]) for letter in SEAT_LETTERS] == cells.tolist()


def test_mcts_bot_plays_a_whole_match():
    game = load()
    rng = np.random.RandomState(7)
    evaluator = mcts.RandomRolloutEvaluator(n_rollouts=1, random_state=rng)
    bots = [mcts.MCTSBot(game, uct_c=2.0, max_simulations=3, evaluator=evaluator, random_state=rng) for _ in range(4)]
    state = game.new_initial_state()
    while not state.is_terminal():
        legal = state.legal_actions()
        action = bots[state.current_player()].step(state)
        assert action in legal
        state.apply_action(action)
    assert state.returns() == exact_outcome(state.native_game(), "rank")
    assert sum(state.returns()) == pytest.approx(2.0)
