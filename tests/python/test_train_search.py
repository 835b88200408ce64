"""Expert iteration (``tessly-rl train --method search``) and the four-output value head.
Skipped without torch."""

import json
import sys
import time
from importlib import resources

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tessly_rl import make_agent, play_match  # noqa: E402
from tessly_rl.agents.baselines import greedy_key  # noqa: E402
from tessly_rl.agents.learned import NumpyNet  # noqa: E402
from tessly_rl.cli import main  # noqa: E402
from tessly_rl.observation import network_inputs  # noqa: E402
from tessly_rl.search import NetworkEvaluator  # noqa: E402
from tessly_rl.torch import TesslyNet, export_numpy, load_checkpoint, numpy_weights, save_checkpoint  # noqa: E402
from tessly_rl.training.selfplay import LocalWorkers, SelfPlayWorker, WorkerSettings, worker_seed  # noqa: E402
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
    args += ["--workers", "2"]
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


def test_a_league_run_plays_its_checkpoints_and_a_resumed_one_reads_them_again(tmp_path):
    out = tmp_path / "run"
    args = ["train", "--method", "search", "--minutes", "0.4", "--eval-minutes", "0.15", *TINY, *QUICK]
    args += ["--league", f"past,lookahead,policy:{SHIPPED}", "--league-share", "0.75"]
    args += ["--no-progress", "--out", str(out)]
    sent = []
    set_networks = LocalWorkers.set_networks
    games = []
    play = LocalWorkers.play

    def spy_set(self, networks):
        sent.append(sorted(networks))
        set_networks(self, networks)

    def spy_play(self, steps):
        result = play(self, steps)
        games.extend(result.games())
        return result

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(LocalWorkers, "set_networks", spy_set)
        patch.setattr(LocalWorkers, "play", spy_play)
        assert main(args) == 0
        log = [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]
        assert log[-1]["teacher"].endswith(f"; league past,lookahead,policy:{SHIPPED} in 0.75 of the games")
        # The shipped network when the workers start, then each checkpoint as it is written.
        assert sent[0] == [f"policy:{SHIPPED}"] and sent[1:] == [["past:%04d" % k] for k in range(len(log))]
        assert {"past:0000", "lookahead", f"policy:{SHIPPED}", ""} <= {game.opponent for game in games}
        assert all(not game.opponent_seats[game.mover].any() for game in games)
        sent.clear()
        assert main(args[:3] + ["--minutes", "0.02"] + args[5:] + ["--resume", str(out / "checkpoint.pt")]) == 0
        assert sent[0] == sorted([f"policy:{SHIPPED}"] + ["past:%04d" % k for k in range(len(log))])


def _tiny_weights(seed):
    torch.manual_seed(seed)
    return numpy_weights(TesslyNet(4, 1, 4, value_outputs=4))


def test_a_workers_finished_games_hold_the_searchs_targets_every_seats_final_value_and_versions():
    worker = SelfPlayWorker(0, 3, worker_seed(0, 0), simulations=3)
    outputs = []
    run = worker.search.run
    worker.search.run = lambda *a, **k: outputs.append(run(*a, **k)) or outputs[-1]
    with pytest.raises(RuntimeError, match="no weights yet"):
        worker.play(1)
    moves = [[] for _ in range(3)]  # per game slot: (move, mover, board, constants) of the game in progress
    finished = []  # (game slot, its moves, final rewards, the game handed over)
    for move in range(200):
        if move in (0, 30):
            worker.set_weights(move, _tiny_weights(move))
        state = worker.state
        board, constants = network_inputs(state.observation)
        for g in range(3):
            moves[g].append((move, int(state.current_player[g]), board[g].copy(), constants[g].copy()))
        result = worker.play(1)
        ended = np.flatnonzero(worker.state.terminated).tolist()
        assert [game.worker for game in result.games] == [0] * len(ended)
        for g, game in zip(ended, result.games):
            finished.append((g, moves[g], worker.state.rewards[g].copy(), game))
            moves[g] = []
        assert result.unfinished_positions == sum(len(m) for m in moves)
        if len(finished) >= 3:
            break
    assert len(finished) >= 3
    for g, game_moves, final, game in finished:
        assert len(game) == len(game_moves) and sorted(final.tolist()) != [0.0] * 4
        for i, (move, mover, board, constants) in enumerate(game_moves):
            actions, policy, _ = outputs[move].root(g)
            stored_actions, stored_policy = game.target(i)
            assert np.array_equal(stored_actions, actions) and np.array_equal(stored_policy, policy)
            assert game.label[i] == actions[policy.argmax()] and game.mover[i] == mover
            assert game.version[i] == (0 if move < 30 else 30)
            assert np.array_equal(np.unpackbits(game.board[i]), board.reshape(-1))
            assert np.array_equal(game.constants[i], constants)
            # The mask, packed as the batch packs it, holds the position's legal actions alone.
            assert np.array_equal(np.flatnonzero(np.unpackbits(game.mask[i], bitorder="little")), actions)
            assert game.values[i].tolist() == [final[(mover + k) % 4] for k in range(4)]  # the mover first
    assert {0, 30} <= {int(v) for *_, game in finished for v in game.version}


def test_workers_games_depend_on_the_seed_and_index_alone():
    games = [[], []]
    for threads, out in ((1, games[0]), (2, games[1])):
        settings = WorkerSettings(seed=3, simulations=2, root="gumbel", sample_moves=4, threads=threads)
        workers = LocalWorkers(settings, [2, 2])
        workers.set_weights(0, _tiny_weights(0))
        for _ in range(3):
            out += workers.play(40).games()
        workers.close()
    assert len(games[0]) >= 4 and [g.worker for g in games[0]] == sorted(g.worker for g in games[0])
    for a, b in zip(*games, strict=True):
        assert np.array_equal(a.board, b.board) and np.array_equal(a.target_policy, b.target_policy)
    # Two workers of one run play different games.
    first = {g.worker: g for g in reversed(games[0])}
    assert not np.array_equal(first[0].label[:8], first[1].label[:8])


def _finished_games(worker, moves, *, record=None):
    """The games `worker` finishes in `moves` single moves; `record(state, actions)` sees
    every move's position and the actions played in it."""
    step = worker.batch.step

    def recorded(actions):
        if record is not None:
            record(worker.state, np.asarray(actions).copy())
        return step(actions)

    worker.batch.step = recorded
    games = []
    for _ in range(moves):
        games += worker.play(1).games
    return games


def test_league_opponents_play_their_own_moves_and_only_the_searchs_seats_are_kept():
    worker = SelfPlayWorker(0, 6, worker_seed(2, 0), simulations=2, league=("greedy", "past"), league_share=0.8)
    worker.set_weights(0, _tiny_weights(0))
    worker.set_networks({"past:0000": _tiny_weights(1)})
    past = worker.networks["past:0000"]
    played = {"greedy": 0, "past:0000": 0, "search": 0}

    def check(state, actions):
        board, constants = network_inputs(state.observation)
        for g, mover in enumerate(state.current_player.tolist()):
            name = worker.opponent[g] if worker.opponent_seats[g, mover] else "search"
            legal = np.flatnonzero(np.unpackbits(state.packed_mask[g], bitorder="little"))
            played[name] += 1
            if name == "greedy":  # the greedy rule: an action of the highest key
                assert greedy_key(actions[g : g + 1])[0] == greedy_key(legal).max()
            elif name == "past:0000":  # the checkpoint's network's own choice
                mask = np.zeros((1, 36400), np.bool_)
                mask[0, legal] = True
                assert actions[g] == past.pick(past.net.forward(board[g : g + 1], constants[g : g + 1])[0],
                                               board[g : g + 1], constants[g : g + 1], mask)[0]  # fmt: skip
            else:
                assert actions[g] in legal

    games = _finished_games(worker, 150, record=check)
    assert min(played.values()) > 20
    opponents = {game.opponent for game in games}
    assert {"greedy", "past:0000"} <= opponents
    for game in games:
        seats = game.opponent_seats
        assert (game.opponent == "") == (not seats.any()) and seats.sum() < 4
        # Positions of the search's seats only, every one of them with every seat's final value.
        assert not seats[game.mover].any() and len(game) > 0
        first = game.values[0]
        for i, mover in enumerate(game.mover.tolist()):
            shift = (mover - int(game.mover[0])) % 4
            assert np.array_equal(game.values[i], np.roll(first, -shift))


def test_a_league_that_seats_no_opponent_plays_pure_self_plays_games():
    weights = _tiny_weights(0)
    runs = []
    # Pure self-play; a share of 0; "past" before any checkpoint is given.
    for league, share in (((), 0.5), (("greedy", "past"), 0.0), (("past",), 1.0)):
        worker = SelfPlayWorker(0, 3, worker_seed(5, 1), simulations=2, league=league, league_share=share)
        worker.set_weights(0, weights)
        runs.append(_finished_games(worker, 120))
    assert len(runs[0]) >= 3
    for other in runs[1:]:
        assert len(other) == len(runs[0])
        for a, b in zip(runs[0], other):
            assert b.opponent == "" and np.array_equal(a.label, b.label) and np.array_equal(a.mask, b.mask)
            assert np.array_equal(a.target_policy, b.target_policy) and np.array_equal(a.values, b.values)


def test_the_workers_defaults_are_the_runs_and_a_bad_league_is_refused():
    config, worker = TrainConfig(), SelfPlayWorker(0, 1, worker_seed(0, 0))
    settings = WorkerSettings()
    assert worker.search.settings["playout_mix"] == config.search_playout_mix == settings.playout_mix
    assert worker.search.settings["simulations"] == config.search_simulations == settings.simulations
    assert worker.root == config.search_root == settings.root and worker.league == config.league == ()
    assert worker.sample_moves == config.search_sample_moves == settings.sample_moves
    for key in ("evaluator_depth", "max_children"):
        assert worker.search.settings[key] == getattr(config, f"search_{key}") == getattr(settings, key)
    shallow = WorkerSettings(evaluator_depth=0, max_children=8).make(0, 1)
    assert shallow.search.settings["evaluator_depth"] == 0 and shallow.search.settings["max_children"] == 8
    # A worker made without the command line refuses what the command line would.
    for league, share, message in ((("guided:2",), 0.5, "neither a network"), (("greedy",), 1.5, "between 0 and 1")):
        with pytest.raises(ValueError, match=message):
            SelfPlayWorker(0, 1, worker_seed(0, 0), league=league, league_share=share)


def test_search_run_with_two_workers_stores_the_finished_games_whole_under_rising_versions(tmp_path):
    config = TrainConfig(
        method="search", games=4, workers=2, threads=2, search_simulations=2, conv_channels=4, conv_layers=1,
        value_hiddens=4, batch_size=32, round_moves=10, progress=False, out=str(tmp_path), buffer_size=5000,
    )  # fmt: skip
    trainer = Trainer(config)
    trainer.workers = trainer.make_workers()
    rounds = []
    play = trainer.workers.play
    trainer.workers.play = lambda steps: rounds.append(play(steps)) or rounds[-1]
    versions = []
    for _ in range(30):
        next_slot = trainer.buffer.next
        trainer._play_round(None)
        versions.append(trainer.version)
        for game in rounds[-1].games():
            slots = np.arange(next_slot, next_slot + len(game))
            next_slot += len(game)
            assert np.array_equal(trainer.buffer.board[slots], game.board)
            assert np.array_equal(trainer.buffer.mask[slots], game.mask)
            assert np.array_equal(trainer.buffer.value[slots], game.values)
            # The masks the updates read are the positions' legal actions, over which the targets are.
            masks = trainer.buffer.sample(len(slots), trainer.rng, slots % config.buffer_size)[2].numpy()
            for i, slot in enumerate(slots.tolist()):
                assert all(np.array_equal(a, b) for a, b in zip(trainer.buffer.targets[slot], game.target(i)))
                assert np.array_equal(np.flatnonzero(masks[i]), game.target(i)[0])
        if trainer.buffer.size >= config.batch_size:
            trainer._update(0.5)
    trainer.workers.close()
    games = [game for r in rounds for game in r.games()]
    assert trainer.samples == trainer.buffer.size == sum(len(g) for g in games) > 0
    # Versions count the updates: they rise from 0, and the positions carry the version that chose them.
    assert versions[0] == 0 and versions[-1] > 0 and versions == sorted(versions)
    assert {int(v) for g in games for v in g.version} <= set(versions)
    assert len({int(v) for g in games for v in g.version}) > 1


def test_one_output_weights_still_load_and_play(tmp_path):
    torch.manual_seed(0)
    old = TesslyNet(8, 2, 8)
    arrays = numpy_weights(old)
    # Files written before the four-output head have no value_outputs at all.
    del arrays["hyper.value_outputs"]
    np.savez(tmp_path / "old.npz", **arrays)
    save_checkpoint(tmp_path / "old.pt", old)
    board, constants = _inputs()
    net = NumpyNet.load(tmp_path / "old.npz")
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
    torch.manual_seed(1)
    export_numpy(tmp_path / "one.npz", TesslyNet(8, 2, 8))
    trainer = Trainer(
        TrainConfig(method="search", init=str(tmp_path / "one.npz"), games=2, threads=1, out=str(tmp_path))
    )
    one = NumpyNet.load(tmp_path / "one.npz")
    state = trainer.net.state_dict()
    assert trainer.net.hyper["value_outputs"] == 4 and "one-output value head becomes" in trainer.notes[0]
    for name, value in one.w.items():
        if name not in ("value_out.weight", "value_out.bias"):
            assert np.array_equal(state[name].numpy(), value), name
    # The four outputs say what the one did: the mover's value, the rest shared evenly.
    board, constants = _inputs(5)
    _, old = one.forward_rows(board, constants)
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
        (["--search-evaluator-depth", "-1"], "'-1' is not a whole number of 0 or more or all"),
        (["--init", "/nonexistent/policy.npz"], "no such network file"),
        (["--workers", "0"], "'0' is not a positive whole number"),
        (["--round-moves", "-1"], "'-1' is not a positive whole number"),
        (["--league", "greedy,bogus"], "Unknown agent 'bogus' in the league"),
        (["--league", "guided:4"], "'guided:4' is neither a network (past, learned, policy:PATH) nor a native"),
        (["--league", "past,policy:/nonexistent/policy.npz"], "there is no such network file"),
        (["--league", "past,past"], "the league names an opponent twice"),
        (["--league-share", "1.5"], "'1.5' is not a number from 0 to 1"),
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


@pytest.mark.parametrize(
    "args, message",
    [
        (["--method", "imitate", "--ray"], "--ray and --workers run the self-play workers of --method search"),
        (["--method", "imitate", "--workers", "2"], "--method imitate has none"),
        (["--method", "search", "--workers", "3", "--games", "2"], "--games 2 cannot be split among 3 workers"),
        (["--method", "imitate", "--league", "greedy"], "--league seats opponents in the self-play of --method search"),
        (["--method", "search", "--ray"], "--ray needs Ray: pip install"),
        (["--method", "search", "--ray", "127.0.0.1:1"], "--ray needs Ray: pip install"),
    ],
)
def test_worker_settings_that_cannot_run_are_refused_before_training(args, message, tmp_path, monkeypatch, capsys):
    # Without Ray: an import of it fails, as where it is not installed.
    monkeypatch.setitem(sys.modules, "ray", None)
    out = tmp_path / "out"
    started = time.monotonic()
    assert main(["train", *args, "--no-progress", "--out", str(out)]) == 2
    assert message in capsys.readouterr().err and time.monotonic() - started < 10
    assert not (out / "checkpoint.pt").exists() and not (out / "log.jsonl").exists()
