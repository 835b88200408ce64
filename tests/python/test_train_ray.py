"""Self-play workers as Ray actors (``tessly-rl train --method search --ray``), on a local
Ray of 2 CPUs. Skipped without torch or Ray."""

import dataclasses
import json
import os
import signal
import threading

import numpy as np
import pytest

torch = pytest.importorskip("torch")
ray = pytest.importorskip("ray")

from tessly_rl.cli import main  # noqa: E402
from tessly_rl.torch import TesslyNet, numpy_weights  # noqa: E402
from tessly_rl.training.ray_workers import RayWorkers  # noqa: E402
from tessly_rl.training.selfplay import LocalWorkers, WorkerSettings  # noqa: E402
from tessly_rl.training.trainer import TrainConfig, Trainer  # noqa: E402

SETTINGS = WorkerSettings(seed=7, simulations=2, root="gumbel", sample_moves=4, threads=1)
# A league of a checkpoint's network and a native agent in most games.
LEAGUE = dataclasses.replace(SETTINGS, league=("past", "greedy"), league_share=0.75)


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def _weights(seed):
    torch.manual_seed(seed)
    return numpy_weights(TesslyNet(4, 1, 4, value_outputs=4))


def _rounds(workers, plan, networks=None):
    """The finished games of each round of `plan`: (version, moves) pairs."""
    games = []
    if networks:
        workers.set_networks(networks)
    for version, moves in plan:
        workers.set_weights(version, _weights(version))
        games.append(workers.play(moves).games())
    workers.close()
    return games


@pytest.mark.parametrize("settings", [SETTINGS, LEAGUE], ids=["self-play", "league"])
def test_ray_workers_play_the_local_workers_games_under_the_versions_given(settings):
    plan = [(0, 40), (1, 30), (2, 40)] + ([(3, 90)] if settings.league else [])
    # The league's network reaches the actors through the object store.
    networks = {"past:0000": _weights(9)} if settings.league else None
    remote = RayWorkers(settings, [2, 2])
    assert remote.cpus == 1 and len(remote.pids()) == 2
    on_ray = _rounds(remote, plan, networks)
    local = _rounds(LocalWorkers(settings, [2, 2]), plan, networks)
    assert sum(map(len, on_ray)) >= 4
    for a_round, b_round in zip(on_ray, local, strict=True):
        assert [(g.worker, len(g), g.opponent) for g in a_round] == [(g.worker, len(g), g.opponent) for g in b_round]
        for a, b in zip(a_round, b_round):
            for field in ("board", "mask", "constants", "label", "mover", "version", "values", "target_policy"):
                assert np.array_equal(getattr(a, field), getattr(b, field)), field
            assert np.array_equal(a.opponent_seats, b.opponent_seats)
    if settings.league:
        assert {"past:0000", "greedy"} <= {g.opponent for games in on_ray for g in games}
    versions = {int(v) for games in on_ray for g in games for v in g.version}
    assert {0, 1} <= versions and {g.worker for games in on_ray for g in games} == {0, 1}


def test_a_trainer_stores_the_same_positions_and_learns_the_same_with_and_without_ray(tmp_path):
    buffers = []
    for ray_address in (None, "local"):
        config = TrainConfig(
            method="search", games=4, workers=2, threads=2, search_simulations=2, conv_channels=4, conv_layers=1,
            value_hiddens=4, batch_size=32, round_moves=25, progress=False, out=str(tmp_path / str(ray_address)),
            ray=ray_address,
        )  # fmt: skip
        trainer = Trainer(config)
        trainer.workers = trainer.make_workers()
        for _ in range(8):  # the first games finish, updates follow, new weights go out
            trainer._play_round(None)
            for _ in range(3 if trainer.buffer.size >= config.batch_size else 0):
                trainer._update(0.5)
        trainer.workers.close()
        buffers.append((trainer.buffer, trainer.version))
    (local, local_version), (remote, remote_version) = buffers
    assert local_version == remote_version > 0 and local.size == remote.size > 0
    rows = np.arange(local.size)
    for name in ("board", "mask", "constants", "label", "value"):
        assert np.array_equal(getattr(local, name)[rows], getattr(remote, name)[rows]), name
    assert all(np.array_equal(a[1], b[1]) for a, b in zip(local.targets[: local.size], remote.targets[: remote.size]))


def test_a_killed_worker_loses_only_its_unfinished_games_and_starts_afresh():
    workers = RayWorkers(SETTINGS, [2, 3])
    workers.set_weights(0, _weights(0))
    first = workers.play(20)
    held = first.results[1].unfinished_positions
    assert not first.losses and held == 20 * 3
    pid = workers.pids()[1]
    timer = threading.Timer(0.2, os.kill, (pid, signal.SIGKILL))
    timer.start()
    second = workers.play(600)  # a second or more: the worker dies mid-round
    timer.join()
    [loss] = second.losses
    assert second.results[1] is None and loss.worker == 1 and "Actor" in loss.error
    assert loss.unfinished_games == 3 and loss.unfinished_positions == held
    # The other worker went on with its games, and finished some.
    assert second.results[0].games and all(g.worker == 0 for g in second.games())
    workers.set_weights(1, _weights(1))
    third = workers.play(150)
    assert not third.losses and workers.pids()[1] != pid
    # The new worker started new games, all played under the weights of this round; the
    # other worker's games in progress began under the first weights.
    restarted = [g for g in third.games() if g.worker == 1]
    assert restarted and all(set(g.version.tolist()) == {1} for g in restarted)
    assert any(g.version[0] == 0 for g in third.games() if g.worker == 0)
    workers.close()


def test_a_worker_started_afresh_is_given_the_leagues_networks_again():
    workers = RayWorkers(dataclasses.replace(LEAGUE, league=("past",), league_share=1.0), [2, 2])
    workers.set_weights(0, _weights(0))
    workers.set_networks({"past:0000": _weights(9)})
    workers._restart(1)
    result = workers.play(150)
    workers.close()
    # Without the network, the new worker's opponent moves would fail and it would be lost.
    assert not result.losses and {g.opponent for g in result.games() if g.worker == 1} == {"past:0000"}


def test_a_run_on_ray_outlives_a_killed_worker_and_says_so(tmp_path, monkeypatch, capsys):
    out = tmp_path / "run"
    rounds = []
    play_round = Trainer._play_round

    def killing(self, on_progress):
        rounds.append(self.workers)
        if len(rounds) == 3:
            os.kill(self.workers.pids()[1], signal.SIGKILL)
        return play_round(self, on_progress)

    monkeypatch.setattr(Trainer, "_play_round", killing)
    # Long enough for the restarted worker's Ray process to start and for finished games on
    # a loaded 2-core machine.
    args = ["train", "--method", "search", "--ray", "--workers", "2", "--minutes", "0.3", "--eval-minutes", "0.15"]
    args += ["--conv-channels", "4", "--conv-layers", "1", "--value-hiddens", "4", "--search-simulations", "2"]
    args += ["--games", "4", "--threads", "2", "--batch-size", "32", "--eval-matches", "4"]
    args += ["--final-eval-matches", "4", "--rating-matches", "0", "--no-progress", "--out", str(out)]
    assert main(args) == 0
    printed = capsys.readouterr().out
    assert "self-play worker 1 died at" in printed and "losing its 2 unfinished games" in printed
    log = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    [event] = [entry for entry in log if entry.get("event") == "worker_restarted"]
    assert event["worker"] == 1 and event["unfinished_games"] == 2 and event["time"].endswith("Z")
    assert event["unfinished_positions"] == 2 * 4 * 2  # two rounds of 4 moves of its 2 games
    assert log[-1]["final"] and log[-1]["samples"] > 0 and len(rounds) > 3
    # The run resumes from its checkpoint as any other.
    resume = args[:7] + ["0.03"] + args[8:] + ["--resume", str(out / "checkpoint.pt")]
    monkeypatch.setattr(Trainer, "_play_round", play_round)
    assert main(resume) == 0
    again = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
    assert again[: len(log)] == log and again[-1]["samples"] >= log[-1]["samples"]
