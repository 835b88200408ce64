"""The trainer and the numpy forward pass of trained networks. Skipped without torch."""

import dataclasses
import errno
import json
import os
import re
import shlex
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tessly_rl import Observation, PyTessly, make_agent, play_match  # noqa: E402
from tessly_rl.agents.baselines import greedy_best  # noqa: E402
from tessly_rl.agents.learned import NumpyNet, observation_inputs  # noqa: E402
from tessly_rl.cli import main  # noqa: E402
from tessly_rl.network import AUTO_NUMPY_ROWS  # noqa: E402
from tessly_rl.torch import TesslyNet, load_checkpoint, numpy_weights, save_checkpoint, split_observation  # noqa: E402
from tessly_rl.training import cli as train_cli  # noqa: E402
from tessly_rl.training.trainer import (  # noqa: E402
    TrainConfig,
    Trainer,
    evaluate,
    greedy_labels,
    native_bf16,
    remove_stale_temporaries,
    train,
)

from conftest import play_random  # noqa: E402


@pytest.mark.parametrize("hyper", [(8, 1, 4), (16, 3, 32), (8, 2, 4, 4)])
@pytest.mark.parametrize(("backend", "threads"), [("numpy", 1), ("numpy", 3), ("torch", 1), ("torch", 3)])
def test_forward_of_each_backend_equals_the_module(hyper, backend, threads):
    # 37 positions: more than one chunk of either backend on three threads, and a part.
    torch.manual_seed(sum(hyper))
    net = TesslyNet(*hyper).eval()
    # Give every weight a visible size, so that a wrongly ordered kernel cannot hide.
    with torch.no_grad():
        for p in net.parameters():
            p.normal_(0, 0.3)
    board = torch.randint(0, 2, (37, 20, 20, 12), dtype=torch.uint8)
    constants = torch.randint(0, 2, (37, 88)).float()
    with torch.no_grad():
        logits, value = net(board, constants)
    before = torch.get_num_threads()
    forward = NumpyNet(numpy_weights(net), threads=threads, backend=backend)
    np_logits, np_value = forward.forward(board.numpy(), constants.numpy())
    assert forward.backend == backend and torch.get_num_threads() == before
    np.testing.assert_allclose(np_logits, logits.numpy(), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(np_value, value.numpy(), rtol=1e-4, atol=1e-4)


def test_backend_choice_with_torch_installed():
    weights = numpy_weights(TesslyNet(8, 1, 4))
    assert [NumpyNet(weights, backend=b).backend for b in ("auto", "torch", "numpy")] == ["torch", "torch", "numpy"]
    with pytest.raises(ValueError, match="backend must be one of"):
        NumpyNet(weights, backend="onnx")
    from tessly_rl.search import NetworkEvaluator

    assert [NetworkEvaluator(backend=b).net.backend for b in ("auto", "numpy")] == ["torch", "numpy"]


def test_auto_keeps_small_batches_in_numpy_and_gives_large_ones_to_torch():
    net = NumpyNet(numpy_weights(TesslyNet(8, 1, 4)), backend="auto")
    rng = np.random.default_rng(0)
    board = (rng.random((AUTO_NUMPY_ROWS + 1, 20, 20, 12)) < 0.3).astype(np.uint8)
    constants = (rng.random((AUTO_NUMPY_ROWS + 1, 88)) < 0.5).astype(np.float32)
    small = net.forward(board[:AUTO_NUMPY_ROWS], constants[:AUTO_NUMPY_ROWS])
    assert net._module is None  # a single move never builds the torch copy
    large = net.forward(board, constants)
    assert net._module is not None
    for a, b in zip(small, large, strict=True):
        np.testing.assert_allclose(a, b[:AUTO_NUMPY_ROWS], rtol=1e-4, atol=1e-4)


def test_observation_inputs_match_the_batched_split():
    game = play_random(PyTessly(), np.random.default_rng(3), plies=14)
    obs = Observation.of(game, game.agent_selection)
    board, constants = observation_inputs(obs)
    ref_board, ref_constants = split_observation(obs.planes())
    assert np.array_equal(board, ref_board.numpy()) and np.array_equal(constants, ref_constants.numpy())


def test_greedy_labels_are_greedy_choices():
    rng = np.random.default_rng(0)
    masks = []
    for seed in range(6):
        game = play_random(PyTessly(), np.random.default_rng(seed), plies=4 * seed)
        masks.append(Observation.of(game, game.agent_selection).action_mask.astype(bool))
    masks.append(np.zeros_like(masks[0]))
    labels = greedy_labels(np.stack(masks), rng)
    assert labels[-1] == -1
    for mask, label in zip(masks[:-1], labels[:-1]):
        assert label in greedy_best(np.flatnonzero(mask))


def test_evaluation_is_seat_balanced():
    result = evaluate(TesslyNet(4, 1, 4), 8, threads=2)
    assert result["matches"] == 8 and len(result["by_seat"]) == 4
    assert 0.0 <= result["mean_rank"] <= 1.0 and result["stderr"] > 0
    with pytest.raises(ValueError, match="multiple of 4"):
        evaluate(TesslyNet(4, 1, 4), 6)


def test_train_command_writes_a_checkpoint_that_plays(tmp_path, capsys):
    out = tmp_path / "run"
    args = ["train", "--minutes", "0.1", "--games", "16", "--threads", "2", "--eval-matches", "8"]
    args += ["--final-eval-matches", "8", "--eval-minutes", "0.05", "--rating-matches", "0", "--no-progress"]
    args += ["--out", str(out)]
    assert main(args) == 0
    assert "Final: mean rank vs three greedy" in capsys.readouterr().out
    log = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    assert len(log) >= 2 and log[-1]["final"] and log[-1]["samples"] > 0 and log[-1]["updates"] > 0
    assert (out / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    net, meta = load_checkpoint(out / "checkpoint.pt")
    assert meta["samples"] == log[-1]["samples"] and meta["history"] == log
    settings = {"minutes": 0.1, "games": 16, "threads": 2, "eval_matches": 8, "final_eval_matches": 8}
    settings |= {"eval_minutes": 0.05, "rating_matches": 0, "progress": False, "out": str(out)}
    assert meta["config"] == dataclasses.asdict(TrainConfig(**settings))
    # The checkpoint and its numpy weights play the same moves, in a whole match.
    for name in (f"policy:{out / 'checkpoint.pt'}", f"policy:{out / 'policy.npz'}"):
        game = play_match([make_agent(name), make_agent("greedy", 1), make_agent("random", 2), make_agent(name)])
        assert game.is_over
    moves = [play_match([make_agent(f"policy:{out / f}")] * 4).to_bytes() for f in ("checkpoint.pt", "policy.npz")]
    assert moves[0] == moves[1]
    # Resuming continues the run: its counters go on from the checkpoint's.
    assert main(args[:2] + ["0.02"] + args[3:] + ["--resume", str(out / "checkpoint.pt")]) == 0
    resumed = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    assert resumed[: len(log)] == log and resumed[-1]["samples"] > log[-1]["samples"]


def test_checkpoints_and_the_runs_own_snapshot_are_opponents(tmp_path):
    from importlib import resources

    weights = resources.files("tessly_rl").joinpath("data", "learned.npz")
    config = TrainConfig(
        minutes=0.1, games=8, threads=2, eval_matches=4, final_eval_matches=4, eval_minutes=0.04,
        progress=False, out=str(tmp_path), opponents=("self", f"policy:{weights}"), conv_channels=8, conv_layers=1,
        batch_size=32, rating_matches=0,
    )  # fmt: skip
    trainer = Trainer(config)
    assert trainer.envs[0].opponents == (trainer.snapshot,) * 3 and trainer.envs[1].opponents[0].startswith("policy:")
    start = trainer.snapshot.agent
    trainer.run()
    assert trainer.updates > 0
    # Every save puts the weights it wrote in the snapshot's place.
    assert trainer.snapshot.agent is not start
    saved = make_agent(f"policy:{tmp_path / 'policy.npz'}")
    board = np.random.default_rng(0).integers(0, 2, (3, 20, 20, 12), dtype=np.uint8)
    constants = np.random.default_rng(1).integers(0, 2, (3, 88)).astype(np.float32)
    for a, b in zip(trainer.snapshot.agent.net.forward(board, constants), saved.net.forward(board, constants)):
        np.testing.assert_allclose(a, b, rtol=1e-6)
    first = start.net.forward(board, constants)[0]
    assert not np.allclose(first, saved.net.forward(board, constants)[0])


@pytest.mark.parametrize("bf16", [True, False, None])
def test_bf16_updates_run_under_autocast_and_keep_float32_weights(tmp_path, bf16):
    config = TrainConfig(
        minutes=0.05, games=8, threads=1, eval_matches=4, final_eval_matches=4, eval_minutes=1.0, progress=False,
        out=str(tmp_path), conv_channels=8, conv_layers=1, batch_size=32, bf16=bf16, rating_matches=0,
    )  # fmt: skip
    trainer = Trainer(config)
    assert trainer.bf16 is (native_bf16() if bf16 is None else bf16)
    outputs = []
    trainer.net.register_forward_hook(lambda module, inputs, output: outputs.append(output[0].dtype))
    before = [p.detach().clone() for p in trainer.net.parameters()]
    trainer.run()
    assert trainer.updates > 0 and all(np.isfinite(loss) for loss in trainer._last_losses)
    assert (torch.bfloat16 in outputs) is trainer.bf16
    assert all(p.dtype == torch.float32 for p in trainer.net.parameters())
    assert any(not torch.equal(a, b) for a, b in zip(before, trainer.net.parameters(), strict=True))
    assert all(json.loads(line)["bf16"] is trainer.bf16 for line in (tmp_path / "log.jsonl").read_text().splitlines())


@pytest.mark.parametrize(
    "args, bf16", [([], None), (["--bf16"], True), (["--bf16", "off"], False), (["--bf16", "ON"], True)]
)
def test_bf16_option_is_on_off_or_auto(args, bf16):
    assert train_cli.config_of(train_cli.build_parser().parse_args(args)).bf16 is bf16


@pytest.mark.parametrize(
    "args, message",
    [
        (["--minutes", "-1"], "minutes"),
        (["--eval-matches", "10"], "multiple of 4"),
        (["--eval-minutes", "0"], "'0' is not a positive number of minutes"),
        (["--resume", "/nonexistent/checkpoint.pt"], "no such checkpoint"),
        (["--bf16", "maybe"], "'maybe' is not on, off or auto"),
    ],
)
def test_train_command_refuses_bad_options(args, message, capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(["train", *args])
    assert exit_info.value.code == 2 and message in capsys.readouterr().err


def test_unknown_teacher_is_refused(tmp_path, capsys):
    assert main(["train", "--teacher", "oracle", "--out", str(tmp_path), "--no-progress"]) == 2
    assert "oracle" in capsys.readouterr().err


def test_train_takes_a_config_or_the_settings_of_one(monkeypatch, tmp_path):
    made = []

    class Recorder:
        def __init__(self, config):
            made.append(config)

        def run(self):
            return {}

    monkeypatch.setattr("tessly_rl.training.trainer.Trainer", Recorder)
    base = TrainConfig(games=16, out=str(tmp_path))
    train(base)
    train(base, seed=3)
    train(0.5, games=16)
    train(minutes=0.5, games=16)
    train()
    short = TrainConfig(minutes=0.5, games=16)
    assert made == [base, dataclasses.replace(base, seed=3), short, short, TrainConfig()]
    with pytest.raises(TypeError):
        train(0.5, minutes=1.0)
    with pytest.raises(TypeError):
        train(base, colour="blue")
    # No time between evaluations would leave no time to train.
    with pytest.raises(ValueError, match="eval_minutes"):
        Trainer(TrainConfig(eval_minutes=0.0, out=str(tmp_path)))


class Hostile:
    """Unpickling it would run a shell command that creates `marker`."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {shlex.quote(str(self.marker))}",))


def checkpoint_dict(**changes):
    net = TesslyNet(4, 2, 4)
    saved = {"format": 1, "hyper": dict(net.hyper), "state_dict": net.state_dict(), "meta": {}}
    saved.update(changes)
    return saved


def write_truncated(path):
    save_checkpoint(path, TesslyNet(4, 2, 4))
    path.write_bytes(path.read_bytes()[:300])


BROKEN_CHECKPOINTS = {
    "hostile pickle": (lambda p, marker: torch.save(checkpoint_dict(meta={"x": Hostile(marker)}), p), "Refused"),
    "truncated": (lambda p, marker: write_truncated(p), "Cannot read the checkpoint"),
    "unknown hyper-parameter": (
        lambda p, marker: torch.save(checkpoint_dict(hyper={**TesslyNet(4, 2, 4).hyper, "dropout": 1}), p),
        "unknown hyper-parameters dropout",
    ),
    "huge hyper-parameter": (
        lambda p, marker: torch.save(
            checkpoint_dict(hyper={"conv_channels": 4, "conv_layers": 10**9, "value_hiddens": 4}), p
        ),
        "conv_layers must be a whole number in 1..128",
    ),
    "missing weight": (
        lambda p, marker: torch.save(
            checkpoint_dict(state_dict={k: v for k, v in TesslyNet(4, 2, 4).state_dict().items() if k != "stem.bias"}),
            p,
        ),
        "missing stem.bias",
    ),
    "directory": (lambda p, marker: p.mkdir(), "it is a directory"),
}


@pytest.mark.parametrize("case", list(BROKEN_CHECKPOINTS))
def test_broken_checkpoints_are_refused_and_run_nothing(tmp_path, capsys, case):
    make, message = BROKEN_CHECKPOINTS[case]
    path, marker = tmp_path / "checkpoint.pt", tmp_path / "marker"
    make(path, marker)
    with pytest.raises(ValueError, match=message):
        load_checkpoint(path)
    # Through the agent name and through --resume: one line, status 2, no traceback.
    with pytest.raises(SystemExit) as exit_info:
        main(["--agents", f"policy:{path},greedy,greedy,greedy"])
    assert exit_info.value.code == 2
    # (--resume refuses a path that is no file while parsing, so main exits there.)
    try:
        status = main(["train", "--resume", str(path), "--out", str(tmp_path / "run"), "--games", "4", "--no-progress"])
    except SystemExit as error:
        status = error.code
    assert status == 2
    err = capsys.readouterr().err
    assert "Traceback" not in err and [
        line for line in err.splitlines() if str(path) in line and re.search(message, line)
    ]
    assert not marker.exists()


def test_hostile_checkpoint_runs_nothing_through_the_command(tmp_path):
    # A whole process, as a user would run it: the command must exit 2 and create no marker.
    path, marker = tmp_path / "evil.pt", tmp_path / "marker"
    torch.save(checkpoint_dict(meta={"x": Hostile(marker)}), path)
    for args in (
        ["--agents", f"policy:{path},greedy,greedy,greedy"],
        ["train", "--resume", str(path), "--out", str(tmp_path / "o")],
    ):
        done = subprocess.run([sys.executable, "-m", "tessly_rl", *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 2 and "Refused" in done.stderr and "Traceback" not in done.stderr
    assert not marker.exists()


def test_trainer_removes_its_own_stale_temporaries_only(tmp_path):
    stale = [".checkpoint.pt.k2j3h4.tmp", ".policy.npz.abc.tmp", ".log.jsonl.x1.tmp"]
    kept = [".notes.txt.abc.tmp", "checkpoint.pt.abc.tmp", ".checkpoint.pt.abc.tmpx"]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / ".curve.png.dir.tmp").mkdir()
    (tmp_path / ".policy.npz.link.tmp").symlink_to(tmp_path / "checkpoint.pt.abc.tmp")
    assert sorted(remove_stale_temporaries(str(tmp_path))) == sorted(stale)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kept + [".curve.png.dir.tmp", ".policy.npz.link.tmp"])
    (tmp_path / stale[0]).write_bytes(b"x")
    Trainer(TrainConfig(games=4, threads=1, out=str(tmp_path)))
    assert not (tmp_path / stale[0]).exists()


def test_full_disk_during_a_save_is_one_line_and_leaves_files_intact(tmp_path, monkeypatch, capsys):
    save_checkpoint(tmp_path / "checkpoint.pt", TesslyNet(4, 2, 4))
    before = (tmp_path / "checkpoint.pt").read_bytes()

    def full(path, data, **_):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr("tessly_rl.torch.checkpoint.atomic_write", full)
    args = ["train", "--minutes", "0.01", "--games", "4", "--threads", "1", "--eval-matches", "4"]
    assert main([*args, "--final-eval-matches", "4", "--no-progress", "--out", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert "Traceback" not in err and len(err.strip().splitlines()) == 1
    # The first file an evaluation writes is its weights, for the ratings.
    assert f"Cannot write {tmp_path / 'checkpoints' / '0000.npz'}: No space left on device" in err
    assert (tmp_path / "checkpoint.pt").read_bytes() == before and not (tmp_path / "checkpoints" / "0000.npz").exists()


def test_ctrl_c_names_the_surviving_checkpoint_and_the_resume_command(tmp_path, monkeypatch, capsys):
    # The first checkpoint is written at the start; the interrupt comes with the first step.
    def interrupted(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(Trainer, "_collect", interrupted)
    out = tmp_path / "run"
    args = ["--games", "4", "--threads", "1", "--eval-matches", "4", "--rating-matches", "0", "--no-progress"]
    args += ["--out", str(out)]
    assert main(["train", *args]) == train_cli.EXIT_INTERRUPTED
    err = capsys.readouterr().err
    checkpoint = str(out / "checkpoint.pt")
    assert f"the last checkpoint is {checkpoint} (0.0 training minutes, 0 positions" in err
    command = shlex.split(err.split("continue with: ")[1].strip())
    assert command == ["tessly-rl", "train", *args, "--resume", checkpoint]
    config = train_cli.config_of(train_cli.build_parser().parse_args(command[2:]))
    assert config.resume == checkpoint and load_checkpoint(checkpoint)[1]["samples"] == 0


def test_seeded_evaluations_vary_and_repeat():
    net = TesslyNet(4, 1, 4)
    assert evaluate(net, 8, seed=5) == evaluate(net, 8, seed=5)
    assert len({json.dumps(evaluate(net, 8, seed=seed)) for seed in range(4)}) > 1
