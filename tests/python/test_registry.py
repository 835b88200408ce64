"""The agent registry: every consumer takes every registered name and refuses an unknown one
with the same list; an agent registered from Python plays everywhere; budget names."""

import re
from importlib import resources

import numpy as np
import pytest

from tessly_rl import SelfPlayBatch, VectorEnv
from tessly_rl.agents import MCTSAgent, make_agent, parse_agent, register, registered, unregister
from tessly_rl.cli.command import main as cli_main

WEIGHTS = str(resources.files("tessly_rl").joinpath("data", "learned.npz"))


def concrete(name):
    """A name to pass for a registered entry: its argument filled in, a small search budget."""
    if name == "policy":
        return "policy:" + WEIGHTS
    return "mcts:4" if name == "mcts" else name


def rllib_env(opponent):
    pytest.importorskip("ray.rllib")
    from tessly_rl.rllib.env import TesslyMultiAgentEnv

    env = TesslyMultiAgentEnv({"opponents": opponent})
    env.reset(seed=1)
    return env


def cli(opponent, capsys):
    """The output of a match of `opponent` against three greedy; a refusal of the arguments
    is raised as ValueError with the message the command printed."""
    try:
        status = cli_main(["--agents", f"{opponent},greedy,greedy,greedy", "--matches", "1", "--colour", "never"])
    except SystemExit:
        raise ValueError(capsys.readouterr().err) from None
    assert status == 0
    return capsys.readouterr().out


def play_vector(opponent):
    env = VectorEnv(2, opponents=opponent, seat=0)
    env.reset(seed=3)
    _, _, _, _, infos = env.step(env.action_masks().argmax(axis=1))
    assert not infos["illegal_action"].any()
    return env


def play_selfplay(opponent):
    batch = SelfPlayBatch(2, opponents={1: opponent, 3: opponent})
    state = batch.reset(seed=3)
    assert set(state.current_player.tolist()) <= {0, 2}
    state = batch.step(state.legal_action_mask.argmax(axis=1))
    assert set(state.current_player.tolist()) <= {0, 2} and not state.illegal_action.any()
    return batch


CONSUMERS = {
    "make_agent": lambda name, capsys: make_agent(name, 0),
    "VectorEnv": lambda name, capsys: play_vector(name),
    "SelfPlayBatch": lambda name, capsys: play_selfplay(name),
    "rllib env": lambda name, capsys: rllib_env(name),
    "cli": cli,
}


@pytest.mark.parametrize("consumer", CONSUMERS)
def test_every_consumer_takes_every_registered_name_and_refuses_an_unknown_one(consumer, capsys):
    for name in registered():
        CONSUMERS[consumer](concrete(name), capsys)
    accepted = (
        "'random', 'greedy', 'lookahead', 'mcts', 'mcts:BUDGET', 'learned', 'policy:PATH', "
        "'guided', 'guided:BUDGET', 'guided:PATH'"
    )
    with pytest.raises(ValueError, match=re.escape("Unknown agent 'minimax'") + ".*" + re.escape(accepted)):
        CONSUMERS[consumer]("minimax", capsys)


class Lowest:
    """Always the lowest legal action; counts the single-game calls it gets."""

    name = "lowest"
    calls = 0

    def __init__(self, seed=None):
        pass

    def __call__(self, observation):
        Lowest.calls += 1
        legal = observation.legal_actions()
        return int(legal[0]) if legal.size else None


@pytest.fixture(params=["one call per game", "batched"])
def lowest(request):
    batched = (lambda agent, observations, mask: mask.argmax(axis=1)) if request.param == "batched" else None
    register("lowest", Lowest, batched=batched)
    Lowest.calls = 0
    yield request.param
    unregister("lowest")


def test_a_registered_python_agent_is_an_opponent_everywhere(lowest, capsys):
    # In the vector env, every opponent move is the lowest legal one: replayed from the
    # states the batch reports, a seat whose opponents all play "lowest" sees exactly that.
    env = VectorEnv(3, opponents="lowest", seat=0, autoreset_mode="Disabled")
    env.reset(seed=5)
    rng = np.random.default_rng(0)
    for _ in range(30):
        masks = env.action_masks()
        actions = np.array([rng.choice(np.flatnonzero(m)) if m.any() else 0 for m in masks])
        before = env.states()
        _, _, terminated, _, infos = env.step(actions)
        assert not infos["illegal_action"].any()
        for state_before, state_after, action, done in zip(before, env.states(), actions, terminated, strict=True):
            if not done:
                assert replay_lowest(state_before, int(action)) == state_after
    # As a self-play opponent next to a native one, and from the command line.
    batch = SelfPlayBatch(4, opponents={1: "lowest", 2: "greedy"})
    state = batch.reset(seed=2)
    for _ in range(40):
        assert set(state.current_player.tolist()) <= {0, 3}
        state = batch.step(state.legal_action_mask.argmax(axis=1))
        assert not state.illegal_action.any()
    # The batch asks the batched chooser when there is one, else the agent once per game.
    assert (Lowest.calls > 0) == (lowest == "one call per game")
    assert "lowest" in cli("lowest", capsys)


def replay_lowest(state, action):
    """The state after the learner (seat 0) plays `action` and then every other seat its
    lowest legal action until seat 0 is to move again (done seats pass)."""
    from tessly_rl import Observation, PyTessly, pass_done_seats

    game = PyTessly.from_bytes(state)
    game.step(action)
    while True:
        pass_done_seats(game)
        if game.is_over or game.agent_selection == 0:
            return game.to_bytes()
        game.step(int(Observation.of(game, game.agent_selection).legal_actions()[0]))


@pytest.mark.parametrize(
    ("name", "budget"),
    [
        ("mcts:200", {"simulations": 200}),
        ("mcts:simulations=30:threads=2", {"simulations": 30, "threads": 2}),
        ("mcts:40:milliseconds=12.5", {"simulations": 40, "milliseconds": 12.5}),
    ],
)
def test_budget_names(name, budget):
    assert parse_agent(name).budget == budget
    agent = make_agent(name, 1)
    assert isinstance(agent, MCTSAgent)
    assert {key: getattr(agent, key) for key in budget} == budget


@pytest.mark.parametrize(
    ("name", "reason"),
    [
        ("mcts:0", "simulations must be an int in 1..10000000, got 0"),
        ("mcts:lots", "simulations must be an int in 1..10000000, got 'lots'"),
        ("mcts:threads=999", "threads must be an int in 1..256, got 999"),
        ("mcts:depth=3", "'mcts' takes no budget 'depth'"),
        ("mcts:10:simulations=20", "simulations is given twice"),
        ("greedy:5", "'greedy' takes no budget"),
    ],
)
def test_bad_budget_names_are_refused_with_one_message(name, reason, capsys):
    message = re.escape(f"Bad budget in the agent name {name!r}") + "( for [a-z]+ 1)?" + re.escape(f": {reason}")
    for consumer in (make_agent, lambda n: VectorEnv(1, opponents=n), lambda n: SelfPlayBatch(1, opponents={1: n})):
        with pytest.raises(ValueError, match=message):
            consumer(name)
    with pytest.raises(ValueError, match=message):
        cli(name, capsys)


def test_budget_names_play_natively_in_the_batch_and_from_python_when_they_must():
    def states(opponents, **kwargs):
        env = VectorEnv(2, opponents=opponents, seat=0, autoreset_mode="Disabled", **kwargs)
        env.reset(seed=4)
        for _ in range(3):
            env.step(env.action_masks().argmax(axis=1))
        return env.states(), env._opponents

    # A budget in the name is the batch's budget keyword: the same trajectories.
    named, opponents = states(("mcts:3", "mcts:3", "greedy"))
    assert opponents.controllers == {1: "mcts", 2: "mcts", 3: "greedy"} and not opponents.python
    assert named == states(("mcts", "mcts", "greedy"), opponent_simulations=3)[0]
    # Different simulations: the batch gives one budget, so the second seat moves from
    # Python, and the trajectories still repeat for a seed.
    mixed, opponents = states(("mcts:3", "mcts:5", "greedy"))
    assert opponents.controllers == {1: "mcts", 3: "greedy"} and opponents.simulations == 3
    assert isinstance(opponents.python[2], MCTSAgent) and opponents.python[2].simulations == 5
    assert states(("mcts:3", "mcts:5", "greedy"))[0] == mixed != named
