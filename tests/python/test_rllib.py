"""The RLlib env, modules and PPO config, and tournaments as Ray tasks, on a local Ray.

Runs only where the "rllib" extra is installed (tests/suites/70-rllib.sh); skipped elsewhere.
"""

import contextlib
import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("ray.rllib")
torch = pytest.importorskip("torch")

import gymnasium as gym  # noqa: E402
from ray.rllib.core.columns import Columns  # noqa: E402
from ray.rllib.utils.pre_checks.env import check_multiagent_environments  # noqa: E402

from tessly_rl import REWARD_MODES, GreedyAgent, Observation, PyTessly, make_agent  # noqa: E402
from tessly_rl.agents.baselines import greedy_best  # noqa: E402
from tessly_rl.matches.ray_tournament import RayTournamentError, check_reachable, play_on_ray, probe_ray  # noqa: E402
from tessly_rl.matches.tournament import play_chunk  # noqa: E402
from tessly_rl.observation import ACTION_SIZE, NUM_ACTIONS, PIECE_SIZES  # noqa: E402
from tessly_rl.outcome import exact_outcome  # noqa: E402
from tessly_rl.rllib import (  # noqa: E402
    AGENT_IDS,
    BaselineRLModule,
    TesslyMultiAgentEnv,
    TesslyTorchRLModule,
    observation_space,
    ppo_config,
    seat_mapping,
)
from tessly_rl.rllib.module import LegalActionCategorical  # noqa: E402

from conftest import play_random  # noqa: E402

WAIT = 120  # seconds: the bound of every wait on Ray in these tests


@pytest.fixture(scope="module")
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def play_env(env, rng, first_obs):
    """Plays random legal actions through the env; returns every step's results."""
    steps = []
    obs = first_obs
    while True:
        ((agent, agent_obs),) = obs.items()
        action = int(rng.choice(np.flatnonzero(agent_obs["action_mask"])))
        result = env.step({agent: action})
        steps.append((agent, action, *result))
        obs = result[0]
        if result[2]["__all__"]:
            return steps


# --- the env ---


def test_env_passes_rllibs_checks_and_spaces():
    env = TesslyMultiAgentEnv()
    check_multiagent_environments(env)
    obs, infos = env.reset()
    assert list(obs) == ["player_0"] and infos == {}
    assert env.observation_spaces["player_0"].contains(obs["player_0"])
    assert set(obs["player_0"]) == {"observations", "action_mask"}


@pytest.mark.parametrize("mode", REWARD_MODES)
def test_env_plays_a_match_turn_by_turn_with_final_rewards(mode):
    env = TesslyMultiAgentEnv({"reward_mode": mode})
    rng = np.random.default_rng(3)
    obs, _ = env.reset()
    reference = PyTessly()  # the same match, played on the bare game
    steps = play_env(env, rng, obs)
    for agent, action, next_obs, rewards, terminateds, truncateds, _ in steps[:-1]:
        seat = reference.agent_selection
        assert agent == AGENT_IDS[seat]
        reference.step(action)
        while not reference.is_over and reference.terminations[reference.agent_selection]:
            reference.step(None)
        # Only the next mover observes, with a zero reward; nothing ends.
        (mover,) = next_obs
        assert mover == AGENT_IDS[reference.agent_selection]
        assert rewards == {mover: 0.0} and terminateds == {"__all__": False} and truncateds == {"__all__": False}
        expected = Observation(reference.observe(reference.agent_selection))
        assert np.array_equal(next_obs[mover]["observations"], expected.planes())
        assert np.array_equal(next_obs[mover]["action_mask"], expected.action_mask)
    agent, action, last_obs, rewards, terminateds, truncateds, infos = steps[-1]
    reference.step(action)
    while not reference.is_over:
        reference.step(None)
    assert set(last_obs) == set(AGENT_IDS) and terminateds["__all__"] and not truncateds["__all__"]
    assert all(terminateds[a] for a in AGENT_IDS)
    assert [rewards[a] for a in AGENT_IDS] == exact_outcome(reference, mode)
    assert [infos[a]["score"] for a in AGENT_IDS] == reference.scores
    assert [infos[a]["rank"] for a in AGENT_IDS] == exact_outcome(reference, "rank")
    assert not any(infos[a]["illegal_action"] for a in AGENT_IDS)
    with pytest.raises(RuntimeError, match="reset"):
        env.step({agent: 0})


@pytest.mark.parametrize("bad", ["masked", -1, NUM_ACTIONS, 2**70, "legal + 0.7", "str", True, None])
def test_env_any_bad_action_ends_the_match_with_the_penalty(bad):
    # A legal index as a float is not taken as its whole part, nor a string as its number:
    # every kind of bad action goes the same way, never an exception.
    env = TesslyMultiAgentEnv({"reward_mode": "win_share"})
    obs, _ = env.reset()
    mask = obs["player_0"]["action_mask"]
    legal = int(np.flatnonzero(mask)[0])
    action = {
        "masked": int(np.flatnonzero(mask == 0)[0]),
        "legal + 0.7": legal + 0.7,
        "str": str(legal),
    }.get(bad, bad)
    _, rewards, terminateds, _, infos = env.step({"player_0": action})
    assert rewards == {"player_0": -1.0, "player_1": 0.0, "player_2": 0.0, "player_3": 0.0}
    assert terminateds["__all__"] and all(info["illegal_action"] for info in infos.values())
    assert "rank" not in infos["player_0"] and env.game.ply == 0


def test_env_resets_from_a_saved_state():
    game = play_random(PyTessly(), np.random.default_rng(1), plies=30)
    env = TesslyMultiAgentEnv()
    obs, _ = env.reset(options={"state": game.to_bytes()})
    (agent,) = obs
    assert agent == AGENT_IDS[game.agent_selection] or game.terminations[game.agent_selection]
    assert env.game.to_bytes() != PyTessly().to_bytes()
    play_random(game, np.random.default_rng(2))
    with pytest.raises(ValueError, match="already over"):
        env.reset(options={"state": game.to_bytes()})


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: TesslyMultiAgentEnv({"reward_mode": "Rank"}), "Unknown reward mode 'Rank'"),
        (lambda: TesslyMultiAgentEnv({"reward": "rank"}), "Unknown env_config keys \\['reward'\\]"),
        (lambda: ppo_config(reward_mode="wins"), "Unknown reward mode 'wins'"),
        (lambda: ppo_config(opponents={2: "minimax"}), "Unknown agent 'minimax' for seat 'player_2'"),
        (lambda: ppo_config(opponents={"player_9": "greedy"}), "Unknown seat 'player_9'"),
        (lambda: ppo_config(opponents={4: "greedy"}), "Unknown seat 4"),
        (lambda: ppo_config(opponents=dict.fromkeys(range(4), "greedy")), "leave at least one seat"),
        (lambda: ppo_config(opponents="minimax"), "Unknown agent 'minimax'"),
        (lambda: ppo_config(opponents="greedy", learner_seat=4), "Unknown learner_seat 4"),
        (lambda: TesslyMultiAgentEnv({"opponents": "greedy", "learner_seat": "left"}), "Unknown learner_seat 'left'"),
        (lambda: TesslyMultiAgentEnv({"opponents": ["greedy"]}), "opponents must be a baseline name"),
        (lambda: ppo_config(model_config={"hidden": 3}), "Unknown model_config keys \\['hidden'\\]"),
    ],
)
def test_bad_settings_fail_at_once_naming_the_problem(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_seat_mapping_pins_seats_to_baselines():
    assert seat_mapping() == dict.fromkeys(AGENT_IDS, "shared")
    mapping = seat_mapping({1: "greedy", "player_3": "random"})
    assert mapping == {"player_0": "shared", "player_1": "greedy", "player_2": "shared", "player_3": "random"}


def play_env_episodes(env, episodes, seed=0):
    """Plays `episodes` matches of random legal actions; yields, after each (with the env
    still on its game), the agents that acted and the last step's results."""
    rng = np.random.default_rng(seed)
    for episode in range(episodes):
        obs, _ = env.reset(seed=seed + episode)
        steps = play_env(env, rng, obs)
        yield {agent for agent, *_ in steps}, steps[-1]


def test_env_plays_baseline_seats_itself_around_a_learner():
    env = TesslyMultiAgentEnv({"opponents": "greedy"})
    check_multiagent_environments(env)
    seats = []
    for movers, (_, _, last_obs, rewards, terminateds, _, infos) in play_env_episodes(env, 12):
        # One agent acts and ends the match; the three greedy seats never reach RLlib.
        (learner,) = movers
        assert set(last_obs) == set(rewards) == set(infos) == {learner} and terminateds["__all__"]
        seat = AGENT_IDS.index(learner)
        seats.append(seat)
        outcome = exact_outcome(env.game, "rank")
        assert rewards[learner] == outcome[seat] and infos[learner]["rank"] == outcome[seat]
        baselines = infos[learner]["baselines"]
        assert sorted(baselines) == [a for a in AGENT_IDS if a != learner]
        for agent, info in baselines.items():
            assert info["agent"] == "greedy" and info["rank"] == outcome[AGENT_IDS.index(agent)]
    assert len(set(seats)) > 1  # the learner's seat is drawn per match


def test_env_rotates_the_learner_seat_and_pins_fixed_seats():
    rotating = TesslyMultiAgentEnv({"opponents": "random", "learner_seat": "rotate"})
    order = [AGENT_IDS.index(next(iter(movers))) for movers, _ in play_env_episodes(rotating, 8)]
    assert order == [0, 1, 2, 3, 0, 1, 2, 3]
    # Agents that take the game (the native lookahead) play inside the env too.
    pinned = TesslyMultiAgentEnv({"opponents": {1: "lookahead", "player_3": "random"}})
    for movers, (_, _, last_obs, _, _, _, infos) in play_env_episodes(pinned, 2):
        assert movers <= {"player_0", "player_2"} and set(last_obs) == {"player_0", "player_2"}
        assert {a: i["agent"] for a, i in infos["player_0"]["baselines"].items()} == {
            "player_1": "lookahead",
            "player_3": "random",
        }
        assert pinned.game.scores[1] > -89  # the lookahead seat placed pieces


def test_env_hidden_greedy_seats_move_before_the_learner_with_their_largest_piece():
    env = TesslyMultiAgentEnv({"opponents": "greedy", "learner_seat": 3})
    obs, _ = env.reset(seed=1)
    assert list(obs) == ["player_3"]
    # Relative to seat 3, positions 1 to 3 are seats 0 to 2, which each placed one piece.
    pieces = Observation(env.game.observe(3)).pieces.astype(int)
    cells_placed = int(PIECE_SIZES.sum()) - pieces @ PIECE_SIZES.astype(int)
    assert cells_placed.tolist() == [0, 5, 5, 5]


# --- the modules ---


def random_masks(rng, rows, density):
    mask = (rng.random((rows, NUM_ACTIONS)) < density).astype(np.int8)
    mask[0] = 0
    mask[0, rng.integers(NUM_ACTIONS)] = 1  # a single legal action
    return torch.from_numpy(mask)


def test_legal_action_categorical_reads_the_mask_from_its_inputs_and_matches_torch():
    rng = np.random.default_rng(0)
    mask = random_masks(rng, 8, 0.01)
    logits = torch.randn(8, NUM_ACTIONS).masked_fill(mask == 0, torch.finfo(torch.float32).min)
    dist = LegalActionCategorical.from_logits(logits)
    for _ in range(200):
        sample = dist.sample()
        assert bool(mask.gather(1, sample.unsqueeze(1)).all())
    reference = torch.distributions.Categorical(logits=logits)
    sample = dist.sample()
    assert torch.allclose(dist.logp(sample), reference.log_prob(sample), atol=1e-4)
    assert torch.allclose(dist.entropy(), reference.entropy(), atol=1e-4)
    other = LegalActionCategorical.from_logits(logits * 0.5)
    expected_kl = torch.distributions.kl_divergence(reference, torch.distributions.Categorical(logits=logits * 0.5))
    assert torch.allclose(dist.kl(other), expected_kl, atol=1e-4)
    assert torch.equal(dist.to_deterministic().sample(), logits.argmax(dim=1))


def test_legal_action_categorical_without_legal_actions_is_finite():
    logits = torch.full((2, NUM_ACTIONS), torch.finfo(torch.float32).min, requires_grad=True)
    dist = LegalActionCategorical(logits=logits)
    loss = dist.logp(torch.tensor([0, 5])).sum() + dist.entropy().sum()
    loss.backward()
    assert torch.isfinite(loss) and torch.isfinite(logits.grad).all()
    assert dist.sample().tolist() == [0, 0]
    # Against rows over other legal actions (RLlib pairs an episode's final observation
    # with the step before it): KL 0 and finite gradients, as for an illegal action's logp.
    legal = torch.randn(2, NUM_ACTIONS).masked_fill(torch.rand(2, NUM_ACTIONS) > 0.01, logits.min().item())
    legal.requires_grad_(True)
    other = LegalActionCategorical(logits=legal)
    empty = LegalActionCategorical(logits=logits.detach())
    (other.kl(empty) + empty.kl(other) + other.logp(torch.tensor([0, 1]))).sum().backward()
    assert other.kl(empty).tolist() == [0.0, 0.0] and torch.isfinite(legal.grad).all()


def module_batch(game, seats):
    obs = [Observation(game.observe(seat)) for seat in seats]
    planes = torch.from_numpy(np.stack([o.planes() for o in obs]))
    mask = torch.from_numpy(np.stack([o.action_mask.view(np.int8) for o in obs]))
    return {Columns.OBS: {"observations": planes, "action_mask": mask}}, obs


def test_building_the_modules_logs_no_deprecation():
    # A process of its own: RLlib logs each deprecation once per process.
    script = """
import gymnasium as gym
from tessly_rl.facts import NUM_ACTIONS
from tessly_rl.rllib import BaselineRLModule, TesslyTorchRLModule, observation_space

for module_class in (TesslyTorchRLModule, BaselineRLModule):
    module_class(observation_space=observation_space(), action_space=gym.spaces.Discrete(NUM_ACTIONS), model_config={})
print("built")
"""
    env = {**os.environ, "RAY_USAGE_STATS_ENABLED": "0"}
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300, check=False, env=env
    )
    assert result.returncode == 0 and result.stdout.strip() == "built", result.stderr
    assert "deprecated" not in result.stderr.lower(), result.stderr


def test_policy_module_masks_and_keeps_the_uint8_planes():
    module = TesslyTorchRLModule(
        observation_space=observation_space(), action_space=gym.spaces.Discrete(NUM_ACTIONS), model_config={}
    )
    game = play_random(PyTessly(), np.random.default_rng(4), plies=20)
    batch, obs = module_batch(game, range(4))
    assert batch[Columns.OBS]["observations"].dtype == torch.uint8
    out = module.forward_train(batch)
    values = module.compute_values(batch, out[Columns.EMBEDDINGS])
    assert values.shape == (4,) and torch.isfinite(values).all()
    dist = module.get_train_action_dist_cls().from_logits(out[Columns.ACTION_DIST_INPUTS])
    for _ in range(20):
        for seat, action in enumerate(dist.sample().tolist()):
            assert obs[seat].is_legal(action)


@pytest.mark.parametrize("agent", ["greedy", "random", "lookahead", "mcts", "learned"])
def test_baseline_module_plays_like_the_baseline_agent(agent):
    module = BaselineRLModule(
        observation_space=observation_space(),
        action_space=gym.spaces.Discrete(NUM_ACTIONS),
        model_config={"agent": agent, "simulations": 20} if agent == "mcts" else {"agent": agent},
    )
    game = play_random(PyTessly(), np.random.default_rng(5), plies=12)
    batch, obs = module_batch(game, range(4))
    actions = module.forward_exploration(batch)[Columns.ACTIONS]
    for seat, action in enumerate(actions.tolist()):
        legal = obs[seat].legal_actions()
        assert action in legal
        if agent == "greedy":
            # GreedyAgent picks among the largest pieces, then the farthest reach.
            assert action in greedy_best(legal)
            assert ACTION_SIZE[action] == ACTION_SIZE[GreedyAgent(0)(obs[seat])]
        if agent == "learned":
            assert action == make_agent("learned")(obs[seat])
    with pytest.raises(ValueError, match="Unknown agent 'best'"):
        BaselineRLModule(
            observation_space=observation_space(),
            action_space=gym.spaces.Discrete(NUM_ACTIONS),
            model_config={"agent": "best"},
        )


# --- training on a local Ray ---


@pytest.fixture(scope="module")
def algo(local_ray):
    config = ppo_config(
        env_runners=1,
        opponents="greedy",
        train_batch_size=128,
        minibatch_size=64,
        num_epochs=1,
        evaluation_interval=1,
        evaluation_episodes=1,
    )
    algo = config.build_algo()
    yield algo
    algo.stop()


def test_ppo_trains_end_to_end_with_the_metrics_that_show_progress(algo):
    for _ in range(2):
        result = algo.train()
    learner = result["learners"]["shared"]
    assert learner["num_module_steps_trained"] > 0 and np.isfinite(learner["total_loss"])
    assert set(result["learners"]) <= {"shared", "__all_modules__"}  # the greedy seats have no module
    runners = result["env_runners"]
    # The greedy seats play inside the env: every env step RLlib samples is the learner's.
    assert runners["num_module_steps_sampled"] == {"shared": runners["num_env_steps_sampled"]}
    metrics = runners["tessly"]
    assert metrics["illegal_actions"] == 0
    assert set(metrics["seat"]) <= set(AGENT_IDS)
    assert set(metrics["policy"]) == {"shared", "greedy"}
    for values in (*metrics["seat"].values(), *metrics["policy"].values()):
        assert 0.0 <= values["rank"] <= 1.0 and -89 <= values["score"] <= 20
    evaluation = result["evaluation"]["env_runners"]["tessly"]
    assert evaluation["illegal_actions"] == 0 and 0.0 <= evaluation["policy"]["shared"]["rank"] <= 1.0
    # One evaluation match was asked for: four were played, one from each seat, and the
    # means are over that round's matches (the learner's 4, the greedy seats' 12).
    assert evaluation["matches"] == 4 and set(evaluation["seat"]) == set(AGENT_IDS)
    seats = [evaluation["seat"][agent]["rank"] for agent in AGENT_IDS]
    assert evaluation["policy"]["shared"]["rank"] == pytest.approx(np.mean(seats))


def illegal_actions(runner, enough=21, rounds=5):
    """Samples matches on `runner`, two at a time, until `enough` of the learner's actions
    are seen (at most `rounds` times: against greedy a young policy may run out of moves
    after ten placements), and counts the actions that their masks forbid."""
    count = steps = 0
    for _ in range(rounds):
        for episode in runner.sample(num_episodes=2):
            for agent_episode in episode.agent_episodes.values():
                masks = agent_episode.get_observations()["action_mask"]
                for t, action in enumerate(agent_episode.get_actions()):
                    count += int(masks[t][int(action)] == 0)
                    steps += 1
        if steps >= enough:
            break
    return count, steps


def test_sampling_on_the_env_runners_never_takes_an_illegal_action(algo):
    # The env runner cannot import this test module: send its functions by value.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    results = algo.env_runner_group.foreach_env_runner(
        illegal_actions,
        local_env_runner=False,
        timeout_seconds=WAIT,
    )
    ((count, steps),) = results
    assert count == 0 and steps > 20


def test_checkpoint_restores_the_shared_policy(algo, tmp_path):
    from ray.rllib.algorithms.algorithm import Algorithm

    algo.save_to_path(str(tmp_path))
    restored = Algorithm.from_checkpoint(str(tmp_path))
    try:
        weights = algo.get_module("shared").state_dict()
        again = restored.get_module("shared").state_dict()
        assert weights.keys() == again.keys() and all(torch.equal(weights[k], again[k]) for k in weights)
    finally:
        restored.stop()


# --- tournaments on Ray ---


@pytest.mark.parametrize("chunk_size", [1, 3, 7])
def test_ray_tournament_equals_the_local_run(local_ray, chunk_size):
    names = ("greedy", "random", "greedy", "random")
    local, last_state = play_chunk(names, 11, 0, 7)
    results, game = play_on_ray(names, 11, 7, chunk_size=chunk_size, timeout=WAIT, progress=False)
    assert np.array_equal(results, local)
    assert game.to_bytes() == last_state


def run_cli(*args, timeout=WAIT):
    return subprocess.run(
        [sys.executable, "-m", "tessly_rl", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
        env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"},
    )


def test_cli_ray_prints_the_same_summary_as_the_local_run():
    args = ("--matches", "5", "--seed", "4", "--agents", "greedy,random,random,greedy")
    local = run_cli(*args)
    distributed = run_cli(*args, "--ray")
    assert local.returncode == 0 and distributed.returncode == 0, distributed.stderr
    assert distributed.stdout == local.stdout and "Summary of 5 matches" in local.stdout


def test_cli_without_ray_imports_nothing_of_ray():
    code = "import sys; from tessly_rl.cli import main; main(['--matches', '2']); assert 'ray' not in sys.modules"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT, check=False)
    assert result.returncode == 0, result.stderr


def test_cli_unreachable_address_fails_at_once():
    result = run_cli("--matches", "2", "--ray", "--address", "127.0.0.1:1", timeout=60)
    assert result.returncode == 1
    assert "Cannot reach the Ray cluster at '127.0.0.1:1'" in result.stderr
    result = run_cli("--matches", "2", "--address", "127.0.0.1:1", timeout=60)
    assert result.returncode == 2 and "--address needs --ray" in result.stderr


def test_address_check_tells_a_ray_server_from_a_silent_port(local_ray):
    check_reachable(ray.get_runtime_context().gcs_address, timeout=10)
    # A port that accepts and then says nothing: Ray alone would wait there without end.
    with socket.create_server(("127.0.0.1", 0)) as server:
        address = "127.0.0.1:%d" % server.getsockname()[1]
        started = time.monotonic()
        with pytest.raises(RayTournamentError, match="Cannot reach the Ray cluster at '127.0.0.1:"):
            check_reachable(address, timeout=2)
        assert time.monotonic() - started < 10


class _Http2NotRay:
    """A server that answers every connection with an HTTP/2 SETTINGS frame, as a gRPC
    server does, and then reads without answering: it passes the socket check, and Ray
    alone would retry there without end."""

    def __init__(self):
        self.socket = socket.create_server(("0.0.0.0", 0))
        self.address = "127.0.0.1:%d" % self.socket.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    @staticmethod
    def _answer(connection):
        with connection, contextlib.suppress(OSError):
            connection.sendall(bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
            while connection.recv(1 << 16):
                pass


def test_an_address_where_another_server_answers_fails_in_bounded_time(local_ray):
    server = _Http2NotRay()
    try:
        check_reachable(server.address, timeout=5)  # it looks like a gRPC server
        started = time.monotonic()
        with pytest.raises(RayTournamentError, match=r"something answers there, but no Ray connected within 10 s"):
            play_on_ray(["greedy"] * 4, 0, 2, address=server.address, connect_timeout=10, progress=False)
        assert time.monotonic() - started < 20
    finally:
        server.socket.close()
    # A real cluster's address passes the same probe.
    probe_ray(ray.get_runtime_context().gcs_address, timeout=WAIT)


def test_ray_address_that_is_no_address_is_refused():
    with pytest.raises(RayTournamentError, match="is not HOST:PORT"):
        play_on_ray(("greedy",) * 4, 0, 2, address="localhost", timeout=WAIT)


def test_example_refuses_an_unknown_agent():
    # The example's training run is in test_examples.py; this is its refusal of bad seats.
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "rllib_selfplay.py")
    bad = subprocess.run(
        [sys.executable, example, "--opponents", "1=minimax"], capture_output=True, text=True, timeout=60, check=False
    )
    assert bad.returncode != 0 and "Unknown agent 'minimax' for seat 'player_1'" in bad.stderr
