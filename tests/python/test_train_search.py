"""Expert iteration (``tessly-rl train --method search``) and the four-output value head.
Skipped without torch."""

import json
from importlib import resources

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tessly_rl import make_agent, play_match  # noqa: E402
from tessly_rl.agents.learned import NumpyNet  # noqa: E402
from tessly_rl.cli import main  # noqa: E402
from tessly_rl.search import NetworkEvaluator  # noqa: E402
from tessly_rl.torch import TesslyNet, export_numpy, load_checkpoint, numpy_weights, save_checkpoint  # noqa: E402
from tessly_rl.training.trainer import TrainConfig, Trainer  # noqa: E402

SHIPPED = str(resources.files("tessly_rl").joinpath("data", "learned.npz"))
# A tiny network and search, so that a run takes seconds.
TINY = ["--conv-channels", "8", "--conv-layers", "2", "--value-hiddens", "8", "--search-simulations", "4"]
QUICK = ["--games", "8", "--threads", "2", "--batch-size", "32", "--eval-matches", "8", "--final-eval-matches", "8"]
QUICK += ["--rating-matches", "0"]


def _inputs(n=3):
    rng = np.random.default_rng(0)
    return rng.integers(0, 2, (n, 20, 20, 12), dtype=np.uint8), rng.integers(0, 2, (n, 88)).astype(np.float32)


def test_search_run_writes_its_files_resumes_and_learns_four_values(tmp_path, capsys):
    out = tmp_path / "run"
    args = ["train", "--method", "search", "--minutes", "0.15", "--eval-minutes", "0.08", *TINY, *QUICK]
    args += ["--no-progress", "--out", str(out)]
    assert main(args) == 0
    assert "Final: mean rank vs three greedy" in capsys.readouterr().out
    log = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    assert log[-1]["final"] and log[-1]["method"] == "search" and log[-1]["updates"] > 0
    assert log[-1]["policy_loss"] > 0 and log[-1]["timings"]["search"] > 0
    assert (out / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    net, meta = load_checkpoint(out / "checkpoint.pt")
    assert net.hyper["value_outputs"] == 4 and meta["history"] == log
    board, constants = _inputs()
    logits, values = NumpyNet.load(out / "policy.npz").forward(board, constants)
    assert logits.shape == (3, 36400) and values.shape == (3, 4)
    with torch.no_grad():
        np.testing.assert_allclose(values, net(torch.from_numpy(board), torch.from_numpy(constants))[1], atol=1e-5)
    assert play_match([make_agent(f"guided:2:{out / 'policy.npz'}")] + [make_agent("greedy")] * 3).is_over
    # Resuming goes on from the checkpoint's counters, with the same method.
    assert main(args[:3] + ["--minutes", "0.05"] + args[5:] + ["--resume", str(out / "checkpoint.pt")]) == 0
    resumed = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    assert resumed[: len(log)] == log and resumed[-1]["samples"] > log[-1]["samples"]


def test_targets_are_the_searchs_improved_policy_and_every_seats_final_value(tmp_path):
    config = TrainConfig(
        method="search", games=3, threads=1, search_simulations=3, conv_channels=4, conv_layers=1, value_hiddens=4,
        progress=False, out=str(tmp_path), buffer_size=1000,
    )  # fmt: skip
    trainer = Trainer(config)
    outputs = []
    run = trainer.search.run
    trainer.search.run = lambda *a, **k: outputs.append(run(*a, **k)) or outputs[-1]
    state = trainer.selfplay.reset(seed=5)
    pending = [[] for _ in range(3)]
    positions = []  # (slot, game, mover) of every stored position
    for _ in range(200):
        movers = state.current_player.copy()
        start = trainer.buffer.next
        state = trainer._collect_search(state, pending)
        for game in range(3):
            positions.append((start + game, game, int(movers[game])))
        # Each position's target is the search's output for that position, entry by entry.
        for game in range(3):
            actions, policy, _ = outputs[-1].root(game)
            stored_actions, stored_policy = trainer.buffer.targets[start + game]
            assert np.array_equal(stored_actions, actions) and np.array_equal(stored_policy, policy)
            assert trainer.buffer.label[start + game] == actions[policy.argmax()]
            dense = outputs[-1].dense_policy()[game]
            assert np.isclose(dense.sum(), 1.0, atol=1e-4) and dense[stored_actions].tolist() == policy.tolist()
        if state.terminated.any():
            break
    assert state.terminated.any()
    for slot, game, mover in positions:
        if state.terminated[game]:
            final = state.rewards[game]
            assert sorted(final.tolist()) != [0.0] * 4
            expected = [final[(mover + k) % 4] for k in range(4)]  # the mover first, then in turn order
            assert trainer.buffer.value[slot].tolist() == expected
        else:
            assert np.isnan(trainer.buffer.value[slot]).all()


def test_one_output_weights_still_load_and_play(tmp_path):
    torch.manual_seed(0)
    old = TesslyNet(8, 2, 8)
    arrays = numpy_weights(old)
    # Files written before the four-output head have no value_outputs at all.
    del arrays["hyper.value_outputs"]
    np.savez(tmp_path / "old.npz", **arrays)
    save_checkpoint(tmp_path / "old.pt", old)
    board, constants = _inputs()
    for net in (NumpyNet.load(tmp_path / "old.npz"), NumpyNet.load(SHIPPED)):
        assert net.hyper["value_outputs"] == 1 and net.forward(board, constants)[1].shape == (3,)
    assert load_checkpoint(tmp_path / "old.pt")[0].hyper["value_outputs"] == 1
    for name in (f"policy:{tmp_path / 'old.npz'}", f"policy:{tmp_path / 'old.pt'}", f"guided:2:{tmp_path / 'old.npz'}"):
        assert play_match([make_agent(name)] + [make_agent("greedy")] * 3).is_over
    # The search's evaluator completes a one-output value and uses four outputs as they are.
    four = TesslyNet(8, 2, 8, value_outputs=4)
    export_numpy(tmp_path / "four.npz", four)
    assert NumpyNet.load(tmp_path / "four.npz").hyper["value_outputs"] == 4
    assert repr(NetworkEvaluator(tmp_path / "four.npz"))


def test_warm_start_keeps_every_weight_and_widens_the_value_head_to_four_seats(tmp_path):
    trainer = Trainer(TrainConfig(method="search", init=SHIPPED, games=2, threads=1, out=str(tmp_path)))
    shipped = NumpyNet.load(SHIPPED)
    state = trainer.net.state_dict()
    assert trainer.net.hyper["value_outputs"] == 4 and "one-output value head becomes" in trainer.notes[0]
    for name, value in shipped.w.items():
        if name not in ("value_out.weight", "value_out.bias"):
            assert np.array_equal(state[name].numpy(), value), name
    # The four outputs say what the one did: the mover's value, the rest shared evenly.
    board, constants = _inputs(5)
    _, old = shipped.forward_rows(board, constants)
    _, four = NumpyNet(numpy_weights(trainer.net)).forward_rows(board, constants)
    assert four.shape == (5, 4)
    np.testing.assert_allclose(four[:, 0], old, atol=1e-5)
    np.testing.assert_allclose(four[:, 1:], np.repeat(((2 - old) / 3)[:, None], 3, axis=1), atol=1e-5)
    # A four-output checkpoint warm-starts whole.
    save_checkpoint(tmp_path / "four.pt", trainer.net)
    again = Trainer(TrainConfig(method="search", init=str(tmp_path / "four.pt"), games=2, out=str(tmp_path / "b")))
    assert "all its weights" in again.notes[0]
    assert all(torch.equal(a, b) for a, b in zip(again.net.state_dict().values(), state.values()))


@pytest.mark.parametrize(
    "args, message",
    [
        (["--method", "reinforce"], "'reinforce' is not one of imitate, search"),
        (["--search-root", "ucb"], "'ucb' is not one of gumbel, puct"),
        (["--search-simulations", "0"], "'0' is not a positive whole number"),
        (["--init", "/nonexistent/policy.npz"], "no such network file"),
    ],
)
def test_bad_search_options_are_refused_at_once(args, message, capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(["train", "--method", "search", *args])
    assert exit_info.value.code == 2 and message in capsys.readouterr().err


def test_files_that_cannot_start_a_search_run_are_refused(tmp_path, capsys):
    save_checkpoint(tmp_path / "one.pt", TesslyNet(8, 1, 8))
    (tmp_path / "junk.npz").write_bytes(b"not an archive")
    base = ["train", "--method", "search", "--no-progress", "--out", str(tmp_path / "out")]
    cases = [
        (["--resume", str(tmp_path / "one.pt")], "its value head has 1 output(s), and --method search trains 4"),
        (["--init", str(tmp_path / "junk.npz")], "Cannot read network weights from"),
        (["--init", SHIPPED, "--resume", str(tmp_path / "one.pt")], "give one of them"),
    ]
    for args, message in cases:
        assert main(base + args) == 2
        assert message in capsys.readouterr().err
    assert not (tmp_path / "out" / "checkpoint.pt").exists()
