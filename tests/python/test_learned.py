"""The shipped trained agent "learned" and agents of trained weights ("policy:PATH"),
which play through numpy alone."""

import numpy as np
import pytest

from tessly_rl import make_agent, play_match
from tessly_rl.agents.learned import NumpyNet, shipped_weights
from tessly_rl.cli import main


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


@pytest.mark.parametrize(
    "content, message",
    [(None, "No network weights"), (b"not a zip file", "Cannot read"), ("npz", "Not the weights")],
)
def test_policy_agent_refuses_bad_files(tmp_path, content, message):
    path = tmp_path / "weights.npz"
    if content == "npz":
        np.savez(path, **{"stem.weight": np.zeros((2, 12, 3, 3), np.float32)})
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        make_agent(f"policy:{path}")


def test_weights_missing_a_layer_are_refused():
    arrays = {f"hyper.{k}": np.array(v) for k, v in shipped_weights().hyper.items()}
    arrays.update({k: v for k, v in shipped_weights().w.items() if k != "blocks.0.weight"})
    with pytest.raises(ValueError, match="blocks.0.weight"):
        NumpyNet(arrays)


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

    # Deterministic on both sides: the learner's lowest legal action against "learned" at
    # every other seat, so the batched games must end exactly as play_match's match.
    for seat in (0, 3):
        env = VectorEnv(2, opponents="learned", seat=seat, observation=observation)
        env.reset(seed=1)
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
