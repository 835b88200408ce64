"""The batched games against the single-game path, and the vector env's contract."""

import copy
import hashlib
import pickle
import threading

import gymnasium
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

import tessly_rl
from tessly_rl import Observation, PyTessly, SelfPlayBatch, SingleAgentEnv, VectorEnv, pass_done_seats
from tessly_rl._batch import GameBatch
from tessly_rl.envs.forms import COMPACT, FULL
from tessly_rl.facts import NUM_ACTIONS


def random_legal(masks, rng):
    """One uniformly random legal action per row of a (N, 36400) mask; 0 for a row with
    none (a finished game, whose action is ignored)."""
    return np.array([rng.choice(legal) if (legal := np.flatnonzero(row)).size else 0 for row in masks])


@pytest.mark.parametrize("observation", ["full", "compact"])
def test_self_play_games_equal_the_scalar_path(observation):
    n, rng = 5, np.random.default_rng(3)
    batch = SelfPlayBatch(n, observation=observation, reward_mode="score", threads=2)
    state = batch.reset(seed=1)
    games = [PyTessly() for _ in range(n)]
    ended = 0
    for _ in range(120):
        for i, game in enumerate(games):
            seat = game.agent_selection
            obs = Observation.of(game, seat)
            assert batch.states()[i] == game.to_bytes()
            assert state.current_player[i] == seat
            np.testing.assert_array_equal(state.legal_action_mask[i], obs.action_mask.astype(bool))
            if observation == "full":
                np.testing.assert_array_equal(state.observation[i], obs.planes())
            else:
                np.testing.assert_array_equal(state.observation["board"][i], obs.planes()[:, :, :12])
                np.testing.assert_array_equal(state.observation["pieces"][i], obs.pieces)
                np.testing.assert_array_equal(state.observation["done"][i], obs.done)
        actions = random_legal(state.legal_action_mask, rng)
        state = batch.step(actions)
        for i, game in enumerate(games):
            game.step(int(actions[i]))
            pass_done_seats(game)
            if game.is_over:
                assert state.terminated[i] and not state.illegal_action[i]
                assert state.rewards[i].tolist() == game.outcome("score")
                assert state.scores[i].tolist() == game.scores
                games[i] = PyTessly()
                ended += 1
            else:
                assert not state.terminated[i] and not state.rewards[i].any()
    assert ended >= n  # every game went through at least one autoreset


def test_vector_env_observes_as_single_agent_env():
    env = VectorEnv(4, opponents=("greedy", "random", "greedy"), threads=2)
    single = SingleAgentEnv()
    rng = np.random.default_rng(5)
    obs, infos = env.reset(seed=11)
    seen_seats = set()
    for _ in range(40):
        for i, state in enumerate(env.states()):
            game = PyTessly.from_bytes(state)
            if game.is_over:  # the learner's last observation of a finished match
                continue
            seat = int(infos["seat"][i])
            seen_seats.add(seat)
            assert game.agent_selection == seat and not game.terminations[seat]
            planes, _ = single.reset(options={"state": state, "seat": seat})
            np.testing.assert_array_equal(obs[i], planes)
            np.testing.assert_array_equal(env.action_masks()[i], single.action_masks())
        obs, rewards, terminated, truncated, infos = env.step(random_legal(env.action_masks(), rng))
        assert not truncated.any()
    assert len(seen_seats) > 1  # the learner's seat is drawn per episode


def test_trajectories_do_not_depend_on_threads():
    def run(threads):
        env = VectorEnv(16, opponents="random", threads=threads, reward_mode="score")
        obs, _ = env.reset(seed=42)
        trace = []
        for _ in range(30):
            # The lowest legal action: a deterministic learner, so only the env's draws vary.
            actions = env.action_masks().argmax(axis=1)
            obs, rewards, terminated, _, infos = env.step(actions)
            trace.append((obs.copy(), rewards.copy(), terminated.copy(), infos["seat"].copy()))
        return trace, env.states()

    (one, states_one), (eight, states_eight) = run(1), run(8)
    assert states_one == states_eight
    for a, b in zip(one, eight):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
    # A different seed gives different games.
    env = VectorEnv(16, opponents="random")
    env.reset(seed=43)
    first = VectorEnv(16, opponents="random")
    first.reset(seed=42)
    assert env.states() != first.states()


def test_batched_call_releases_the_gil_and_refuses_a_second_caller():
    batch = GameBatch(4096, seed=1)
    out = tessly_rl.envs._batch_outputs.Outputs.observations(batch).with_status(batch)
    count, refused = 0, set()
    worker = threading.Thread(target=lambda: [batch.reset(out, seed=s) for s in range(3)])
    worker.start()
    while worker.is_alive():
        count += 1
        if count % 1000 == 0:
            try:
                batch.states()
            except RuntimeError as error:
                refused.add(str(error))
    worker.join()
    # With the GIL held for the whole call this loop could not run while it lasts, and a
    # second call on the same batch meanwhile is refused rather than racing the first.
    assert count > 10_000
    assert refused == {"Already mutably borrowed"}


@pytest.mark.parametrize(
    ("actions", "message"),
    [
        (np.zeros(3, np.int64), r"shape \(4,\)"),
        (np.zeros((4, 1), np.int64), r"shape \(4,\)"),
        (np.zeros(4, np.float64), "integer array"),
        (np.array([0, 0, -1, 0]), r"actions\[2\] is -1, outside the action indices 0..36399"),
        (np.array([0, 36400, 0, 0]), r"actions\[1\] is 36400"),
        (np.array([0, 0, 0, 2**63], dtype=np.uint64), r"actions\[3\]"),
    ],
)
def test_bad_actions_refused_before_any_game_moves(actions, message):
    env = VectorEnv(4, opponents="random")
    env.reset(seed=0)
    before = env.states()
    with pytest.raises(ValueError, match=message):
        env.step(actions)
    assert env.states() == before
    # The native module refuses the same arrays, for callers that bypass the env.
    if actions.dtype.kind in "iu" and actions.shape == (4,):
        with pytest.raises(ValueError, match=message):
            env._batch.step(actions, env._out)
        assert env.states() == before


@pytest.mark.parametrize("copy_outputs", [True, False])
@pytest.mark.parametrize("bad", [-1, 36400])
def test_a_refused_step_leaves_every_output_as_it_was(copy_outputs, bad):
    env = VectorEnv(4, opponents="greedy", copy=copy_outputs)
    obs, _ = env.reset(seed=4)
    seen = obs.copy(), env.action_masks().copy()
    actions = random_legal(env.action_masks(), np.random.default_rng(0))
    actions[2] = bad
    with pytest.raises(ValueError, match=rf"actions\[2\] is {bad}"):
        env.step(actions)
    np.testing.assert_array_equal(env.action_masks(), seen[1])
    np.testing.assert_array_equal(obs, seen[0])
    # The env goes on from where it was: the masks still match the games.
    actions[2] = random_legal(env.action_masks()[2:3], np.random.default_rng(1))[0]
    _, _, terminated, _, infos = env.step(actions)
    assert not infos["illegal_action"].any()

    batch = SelfPlayBatch(3, copy=copy_outputs)
    state = batch.reset(seed=2)
    kept = {name: np.copy(value) for name, value in vars(state).items() if isinstance(value, np.ndarray)}
    before = batch.states()
    actions = state.legal_action_mask.argmax(axis=1)
    actions[0] = bad
    with pytest.raises(ValueError, match=r"actions\[0\]"):
        batch.step(actions)
    assert batch.states() == before
    for name, value in kept.items():
        np.testing.assert_array_equal(getattr(state, name), value, err_msg=name)


def test_returned_arrays_are_never_written_again_while_held():
    rng = np.random.default_rng(5)
    env = VectorEnv(3, opponents="random", observation="compact")
    obs, _ = env.reset(seed=1)
    held = [(obs["board"][1], env.action_masks()[1:])]  # views only: the bases are dropped
    kept = [tuple(a.copy() for a in held[0])]
    for step in range(40):
        obs, *_ = env.step(random_legal(env.action_masks(), rng))
        if step % 10 == 0:
            held.append((obs["board"][1], env.action_masks()[1:]))
            kept.append(tuple(a.copy() for a in held[-1]))
    for views, copies in zip(held, kept):
        for view, value in zip(views, copies):
            np.testing.assert_array_equal(view, value)
    # What the caller has dropped is written again, and stays right: the latest results
    # match a fresh observation of the games.
    for i, state in enumerate(env.states()):
        game = PyTessly.from_bytes(state)
        if not game.is_over:
            seat = game.agent_selection
            np.testing.assert_array_equal(env.action_masks()[i], Observation.of(game, seat).action_mask.astype(bool))

    batch = SelfPlayBatch(2)
    first = batch.reset(seed=3)
    kept_state = first.legal_action_mask.copy(), first.current_player.copy()
    state = first
    for _ in range(30):
        state = batch.step(random_legal(state.legal_action_mask, rng))
    np.testing.assert_array_equal(first.legal_action_mask, kept_state[0])
    np.testing.assert_array_equal(first.current_player, kept_state[1])


def test_a_reset_mask_sharing_memory_with_an_output_is_read_before_any_game_moves():
    env = VectorEnv(4, opponents="random", autoreset_mode="Disabled", copy=False, threads=2)
    env.reset(seed=0)
    rng = np.random.default_rng(2)
    for _ in range(5):
        env.step(random_legal(env.action_masks(), rng))
    plies = [PyTessly.from_bytes(s).ply for s in env.states()]
    # The mask is the first four entries of game 0's action mask, which resetting game 0
    # rewrites (a fresh game has only one of those four actions legal).
    out = env._out
    which = out.action_mask[0, :4]
    which[...] = True
    env._batch.reset(out, which=which)
    assert all(PyTessly.from_bytes(s).ply < p for s, p in zip(env.states(), plies))


def test_illegal_action_ends_only_its_game():
    env = VectorEnv(3, opponents="greedy", reward_mode="score")
    env.reset(seed=2)
    masks = env.action_masks()
    actions = masks.argmax(axis=1)
    actions[1] = int(np.flatnonzero(~masks[1])[0])
    before = env.states()
    _, rewards, terminated, _, infos = env.step(actions)
    assert terminated.tolist() == [False, True, False]
    assert rewards[1] == -90.0 and infos["illegal_action"].tolist() == [False, True, False]
    after = env.states()
    assert after[1] == before[1]  # the refused game is left as it was
    assert after[0] != before[0] and after[2] != before[2]


def play_until_an_episode_ends(env, rng, limit=200):
    for _ in range(limit):
        result = env.step(random_legal(env.action_masks(), rng))
        if result[2].any():
            return result
    raise AssertionError("no episode ended")


def test_autoreset_next_step():
    env = VectorEnv(4, opponents="random", reward_mode="score")
    rng = np.random.default_rng(0)
    env.reset(seed=7)
    _, rewards, terminated, _, infos = play_until_an_episode_ends(env, rng)
    i = int(np.flatnonzero(terminated)[0])
    final = PyTessly.from_bytes(env.states()[i])
    assert final.is_over and rewards[i] == final.outcome("score")[infos["seat"][i]]
    assert infos["_scores"][i] and infos["scores"][i].tolist() == final.scores
    # The next step starts a new episode there and ignores the action given for it.
    actions = random_legal(env.action_masks(), rng)
    actions[i] = 36399
    obs, rewards, terminated, _, infos = env.step(actions)
    assert not terminated[i] and rewards[i] == 0 and not infos["illegal_action"][i]
    fresh = PyTessly.from_bytes(env.states()[i])
    assert fresh.ply <= 3 and fresh.agent_selection == infos["seat"][i]


def test_autoreset_same_step_and_disabled():
    rng = np.random.default_rng(1)
    env = VectorEnv(4, opponents="random", autoreset_mode=AutoresetMode.SAME_STEP)
    assert env.metadata["autoreset_mode"] == AutoresetMode.SAME_STEP
    env.reset(seed=3)
    obs, _, terminated, _, infos = play_until_an_episode_ends(env, rng)
    i = int(np.flatnonzero(terminated)[0])
    assert infos["_final_obs"][i] and infos["final_obs"][i].shape == (20, 20, 100)
    assert infos["final_info"][i]["scores"].shape == (4,)
    game = PyTessly.from_bytes(env.states()[i])
    assert not game.is_over and game.ply <= 3  # already the next episode
    np.testing.assert_array_equal(obs[i], Observation.of(game, int(infos["seat"][i])).planes())

    env = VectorEnv(4, opponents="random", autoreset_mode="Disabled")
    env.reset(seed=3)
    _, _, terminated, _, _ = play_until_an_episode_ends(env, rng)
    i = int(np.flatnonzero(terminated)[0])
    ended = env.states()[i]
    _, rewards, terminated, _, _ = env.step(np.zeros(4, np.int64))
    assert terminated[i] and rewards[i] == 0 and env.states()[i] == ended
    mask = np.zeros(4, bool)
    mask[i] = True
    mask.setflags(write=False)  # the mask is only read
    others = [s for k, s in enumerate(env.states()) if k != i]
    env.reset(options={"reset_mask": mask})
    assert PyTessly.from_bytes(env.states()[i]).ply <= 3
    assert [s for k, s in enumerate(env.states()) if k != i] == others


class CountingBatch:
    """A GameBatch whose reset and step calls are counted."""

    def __init__(self, batch):
        self.batch, self.calls = batch, {"reset": 0, "step": 0}

    def __getattr__(self, name):
        method = getattr(self.batch, name)
        if name not in self.calls:
            return method

        def counted(*args, **kwargs):
            self.calls[name] += 1
            return method(*args, **kwargs)

        return counted


@pytest.mark.parametrize(
    "make",
    [
        lambda: VectorEnv(6, opponents="random", autoreset_mode=AutoresetMode.SAME_STEP),
        lambda: VectorEnv(6, opponents="random"),
        lambda: SelfPlayBatch(6, opponents={1: "random"}),
    ],
    ids=["vector-same-step", "vector-next-step", "self-play"],
)
def test_every_step_is_one_native_call(make):
    env = make()
    env.reset(seed=4)
    counting = env._batch = CountingBatch(env._batch)
    ended = 0
    for _ in range(80):
        before = dict(counting.calls)
        result = env.step(env._out.action_mask.argmax(axis=1))
        assert counting.calls == {"reset": before["reset"], "step": before["step"] + 1}
        ended += int((result[2] if isinstance(result, tuple) else result.terminated).sum())
    assert ended >= 6


def test_network_opponents_move_after_a_restart_without_a_second_reset():
    env = VectorEnv(4, opponents=("learned", "random", "learned"), autoreset_mode=AutoresetMode.SAME_STEP)
    env.reset(seed=2)
    counting = env._batch = CountingBatch(env._batch)
    for _ in range(60):
        obs, _, terminated, _, infos = env.step(env.action_masks().argmax(axis=1))
        for i, state in enumerate(env.states()):  # every game waits for its learner
            game = PyTessly.from_bytes(state)
            assert not game.is_over and game.agent_selection == infos["seat"][i]
    assert counting.calls["reset"] == 0 and counting.calls["step"] > 60


def observation_row(observation, i):
    return {key: value[i] for key, value in observation.items()} if isinstance(observation, dict) else observation[i]


@pytest.mark.parametrize(
    ("opponents", "observation"),
    [("random", "full"), ("greedy", "compact"), (("learned", "random", "learned"), "full"), ("learned", "compact")],
)
def test_same_step_restart_equals_an_ended_game_reset_by_mask(opponents, observation):
    """SAME_STEP against DISABLED on the same seed and actions: the final observation is the
    scalar game's observation of the ended match for its learner, the rewards and infos
    are the ended episode's, and the next episode is the one a masked reset starts."""
    same = VectorEnv(4, opponents=opponents, observation=observation, autoreset_mode=AutoresetMode.SAME_STEP)
    kept = VectorEnv(4, opponents=opponents, observation=observation, autoreset_mode=AutoresetMode.DISABLED)
    same_obs, _ = same.reset(seed=8)
    kept.reset(seed=8)
    ended = 0
    for _ in range(70):
        assert same.states() == kept.states()
        actions = same.action_masks().argmax(axis=1)
        same_obs, same_rewards, same_terminated, _, same_infos = same.step(actions)
        kept_obs, kept_rewards, kept_terminated, _, kept_infos = kept.step(actions)
        np.testing.assert_array_equal(same_terminated, kept_terminated)
        np.testing.assert_array_equal(same_rewards, kept_rewards)
        if not kept_terminated.any():
            continue
        for i in np.flatnonzero(kept_terminated):
            ended += 1
            seat = int(kept_infos["seat"][i])
            scalar = Observation.of(PyTessly.from_bytes(kept.states()[i]), seat)
            # The final observation, and the one a game left ended returns: the learner's
            # even where a network opponent made the last move.
            for final in (same_infos["final_obs"][i], observation_row(kept_obs, i)):
                if observation == "full":
                    np.testing.assert_array_equal(final, scalar.planes())
                else:
                    np.testing.assert_array_equal(final["board"], scalar.planes()[:, :, :12])
                    np.testing.assert_array_equal(final["pieces"], scalar.pieces)
                    np.testing.assert_array_equal(final["done"], scalar.done)
            info = same_infos["final_info"][i]
            assert info["seat"] == seat and info["scores"].tolist() == kept_infos["scores"][i].tolist()
            assert info["illegal_action"] == kept_infos["illegal_action"][i]
        kept_obs, kept_reset_infos = kept.reset(options={"reset_mask": kept_terminated})
        np.testing.assert_array_equal(same_infos["seat"], kept_reset_infos["seat"])
        pairs = [(same_obs[k], kept_obs[k]) for k in same_obs] if observation == "compact" else [(same_obs, kept_obs)]
        for restarted, reset in pairs:
            np.testing.assert_array_equal(restarted, reset)
    assert ended >= 4


def trajectory_digest(env, steps):
    """A hash of everything a seeded run returns, with the lowest legal action every step."""
    digest = hashlib.sha256()

    def feed(*values):
        for value in values:
            if isinstance(value, dict):
                feed(*(value[key] for key in sorted(value)))
            else:
                digest.update(np.ascontiguousarray(value).tobytes())

    if isinstance(env, SelfPlayBatch):
        state = env.reset(seed=5)
        for _ in range(steps):
            feed(state.current_player, state.observation, state.legal_action_mask)
            state = env.step(state.legal_action_mask.argmax(axis=1))
            feed(state.rewards, state.terminated, state.scores, state.illegal_action)
        return digest.hexdigest()[:16]
    obs, infos = env.reset(seed=5)
    feed(obs, infos["seat"])
    for _ in range(steps):
        obs, rewards, terminated, _, infos = env.step(env.action_masks().argmax(axis=1))
        feed(obs, rewards, terminated, infos["seat"], env.action_masks())
        for i in np.flatnonzero(terminated):
            if "final_info" in infos:
                feed(infos["final_obs"][i], infos["final_info"][i])
            else:
                feed(infos["scores"][i])
    return digest.hexdigest()[:16]


# Digests of seeded runs recorded before the native batch restarted games itself (when
# SAME_STEP and self-play made a second native call to reset the ended games).
@pytest.mark.parametrize(
    ("make", "steps", "expected"),
    [
        (lambda: VectorEnv(6, opponents="random", autoreset_mode="SameStep"), 60, "0546cf5d5682e65c"),
        (lambda: VectorEnv(6, opponents="greedy"), 60, "aecb6ab38b4bd6e5"),
        (lambda: SelfPlayBatch(6, opponents={2: "random"}, reward_mode="score"), 200, "1e7ca5f8988f4f3b"),
        (lambda: SelfPlayBatch(6, observation="compact"), 200, "31ebac119aafa7c1"),
    ],
    ids=["vector-same-step", "vector-next-step", "self-play", "self-play-compact"],
)
def test_seeded_trajectories_are_unchanged(make, steps, expected):
    assert trajectory_digest(make(), steps) == expected


@pytest.mark.parametrize("form", [FULL, COMPACT], ids=["full", "compact"])
def test_outputs_built_from_the_table_are_what_a_call_writes(form):
    n = 3
    batch = GameBatch(n, compact=form.compact, autoreset="same_step")
    out = form.outputs(batch, finals=True)
    out.planes.fill(0xFF)
    # The call accepts every array (it refuses a wrong dtype or size), and what it wrote
    # is an observation of the form's space (its shapes, dtypes and 0/1 values).
    batch.reset(out, seed=0)
    assert form.observation(out) in form.batched_space(n)
    assert out.action_mask.dtype == np.bool_ and out.action_mask.any(axis=1).all()
    assert out.terminated.dtype == np.bool_ and out.rewards.dtype == np.float32 and out.scores.shape == (n, 4)
    assert out.final_board.shape == (n, 20, 20, 12) and (out.pieces is None) == (form is FULL)


def test_make_vec_and_spaces():
    env = gymnasium.make_vec(
        "tessly_rl/Tessly-v0",
        num_envs=3,
        vectorization_mode="vector_entry_point",
        opponents="random",
        observation="compact",
    )
    assert isinstance(env, VectorEnv) and env.num_envs == 3
    obs, _ = env.reset(seed=0)
    assert obs in env.observation_space
    assert obs["board"].shape == (3, 20, 20, 12) and obs["pieces"].shape == (3, 4, 21)
    assert env.action_masks().shape == (3, 36400) and env.action_masks().dtype == np.bool_
    # The batched spaces equal Gymnasium's batch_space of the single ones, without their
    # per-game bounds, also once copied or pickled.
    for observation in ("full", "compact"):
        env = VectorEnv(3, opponents="random", observation=observation)
        obs, _ = env.reset(seed=0)
        expected = batch_space(env.single_observation_space, 3)
        for space in (env.observation_space, copy.deepcopy(env.observation_space)):
            assert space == expected and obs in space and space.sample() in expected
        assert pickle.loads(pickle.dumps(env.observation_space)) == expected
        boxes = env.observation_space.spaces.values() if observation == "compact" else [env.observation_space]
        assert all(box.low.strides[0] == 0 for box in boxes)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"opponents": "clever"}, ValueError),
        ({"opponents": ("random", "greedy")}, ValueError),
        ({"seat": 4}, ValueError),
        ({"seat": 1.0}, TypeError),
        ({"seat": True}, TypeError),
        ({"threads": 0}, ValueError),
        ({"observation": "tiny"}, ValueError),
        ({"reward_mode": "Rank"}, ValueError),
    ],
)
def test_vector_env_refuses_bad_options(kwargs, error):
    with pytest.raises(error):
        VectorEnv(2, **kwargs)


def test_fixed_seat_and_self_play_opponents():
    env = VectorEnv(8, seat=np.int64(2), opponents="random")
    _, infos = env.reset(seed=0)
    assert infos["seat"].tolist() == [2] * 8
    batch = SelfPlayBatch(4, opponents={1: "greedy", 3: "random"})
    state = batch.reset(seed=0)
    for _ in range(10):
        assert set(state.current_player.tolist()) <= {0, 2}
        state = batch.step(state.legal_action_mask.argmax(axis=1))


@pytest.mark.parametrize("autoreset_mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_masks_reach_the_caller_through_gymnasiums_vector_wrappers(autoreset_mode):
    # RecordEpisodeStatistics hands on no method of the env it wraps: the masks come in the
    # infos, or from the unwrapped env.
    base = VectorEnv(3, opponents="random", autoreset_mode=autoreset_mode, mask_in_info=True)
    env = gymnasium.wrappers.vector.RecordEpisodeStatistics(base)
    with pytest.raises(AttributeError):
        env.action_masks()
    assert env.unwrapped is base
    obs, infos = env.reset(seed=5)
    rng = np.random.default_rng(0)
    episodes = 0
    for _ in range(80):
        masks = infos["action_mask"]
        assert masks.shape == (3, NUM_ACTIONS) and masks.dtype == np.bool_ and infos["_action_mask"].all()
        np.testing.assert_array_equal(masks, base.action_masks())
        # The mask is the one of the observation returned with it.
        for i in range(3):
            game = PyTessly.from_bytes(base.states()[i])
            if not game.is_over:
                seen = Observation.of(game, int(infos["seat"][i]))
                np.testing.assert_array_equal(masks[i], seen.action_mask.view(bool))
                np.testing.assert_array_equal(obs[i], seen.planes())
        obs, _, terminated, _, infos = env.step(random_legal(masks, rng))
        if terminated.any():
            episodes += int(terminated.sum())
            assert "episode" in infos
            if autoreset_mode == AutoresetMode.SAME_STEP:
                ended = np.flatnonzero(terminated)
                assert all("action_mask" not in infos["final_info"][i] for i in ended)
    assert episodes >= 3
    # Off by default: the infos stay small.
    _, infos = VectorEnv(2).reset(seed=0)
    assert "action_mask" not in infos


@pytest.mark.parametrize("policy", ["greedy", "mcts:8"])
def test_teacher_actions_in_chosen_games_are_those_of_the_whole_batch(policy):
    batch = SelfPlayBatch(6, threads=2)
    state, rng = batch.reset(seed=4), np.random.default_rng(0)
    for _ in range(9):
        state = batch.step(random_legal(state.legal_action_mask, rng))
    whole = batch.teacher_actions(policy, seed=7)
    which = np.array([True, False, True, True, False, False])
    chosen = batch.teacher_actions(policy, seed=7, which=which)
    assert (whole >= 0).all() and np.array_equal(chosen, np.where(which, whole, -1))
    with pytest.raises(ValueError, match="which must be a bool array of shape"):
        batch.teacher_actions(policy, seed=7, which=which[:3])
    with pytest.raises(ValueError, match="which chooses games for a native policy"):
        batch.teacher_actions("guided:2", seed=7, which=which)
