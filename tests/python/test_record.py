"""Match records: the round trip, replaying at any ply, every refusal naming its ply, and
recording from the command line and the environments."""

import json
import os

import numpy as np
import pytest

from tessly_rl import Observation, PyTessly, make_agent
from tessly_rl.cli import main
from tessly_rl.outcome import exact_outcome
from tessly_rl.record import EpisodeRecorder, Record, RecordError, RecordingGame, read_record
from tessly_rl.render import board_owners
from tessly_rl.viewer.geometry import action_cells


def greedy_match(seed=5):
    """A recorded match between baseline agents, and the game's state after every step."""
    names = ["greedy", "random", "greedy", "random"]
    agents = [make_agent(name, seed + seat) for seat, name in enumerate(names)]
    game = RecordingGame(agents=names)
    states = [game.to_bytes()]
    while not game.is_over:
        mover = game.agent_selection
        game.step(None if game.terminations[mover] else agents[mover](Observation.of(game.game, mover)))
        states.append(game.to_bytes())
    return game, states


@pytest.fixture(scope="module")
def match():
    return greedy_match()


def test_round_trip_replays_every_ply(match):
    game, states = match
    text = game.record.to_json()
    data = json.loads(text)
    assert data["format"] == "tessly-record" and data["version"] == 1
    assert bytes.fromhex(data["start"]) == PyTessly().to_bytes()
    assert data["agents"] == ["greedy", "random", "greedy", "random"]
    assert data["scores"] == game.scores and data["over"] is True
    assert any(action is None for _, action in data["plies"]), "a finished match has passes"

    record = Record.from_json(text)
    assert record == game.record
    assert record.replay().to_bytes() == game.to_bytes() == states[-1]
    for ply in (0, 1, 7, len(states) // 2, len(states) - 1):
        assert record.replay(ply).to_bytes() == states[ply]
    for bad in (-1, len(states)):
        with pytest.raises(ValueError, match="outside"):
            record.replay(bad)
    for bad in (1.0, True):
        with pytest.raises(TypeError, match="ply must be an int"):
            record.replay(bad)


def test_record_from_a_saved_state_and_an_unfinished_match(tmp_path):
    start = PyTessly()
    for action in (0, 0, 0, 0):
        start.step(action)
    game = RecordingGame(start.copy(), agents=[None, "me", None, None])
    game.step(2 * 400 + 1 * 20 + 1)
    path = tmp_path / "short.json"
    game.record.save(path)
    record = read_record(path)
    assert record.start == start.to_bytes() and record.plies == [(0, 821)]
    assert record.agents == [None, "me", None, None]
    assert json.loads(path.read_text())["over"] is False
    assert record.replay().to_bytes() == game.to_bytes()


def _doc(match, **changes):
    data = match[0].record.to_dict()
    data.update(changes)
    return data


def _plies(match):
    return [list(p) for p in match[0].record.plies]


def _refusals(match):
    plies = _plies(match)
    first_pass = next(i for i, p in enumerate(plies) if p[1] is None)
    # (document, words of the message, the ply it names)
    wrong_seat = [p[:] for p in plies]
    wrong_seat[4][0] = (wrong_seat[4][0] + 1) % 4
    illegal = [p[:] for p in plies]
    illegal[1][1] = 5 * 20 + 5  # seat 1 opens with its monomino at (5, 5) of its frame, off its corner
    passing = [p[:] for p in plies]
    passing[2][1] = None
    moving = [p[:] for p in plies]
    moving[first_pass][1] = 0
    bad_state = bytearray(PyTessly().to_bytes())
    bad_state[0] = 2
    return [
        ("{not json", "not valid JSON", None),
        ("[1, 2]", "a record is a JSON object", None),
        (_doc(match, format="something"), "not a match record", None),
        (_doc(match, version=2), "unknown record version 2", None),
        (_doc(match, version=True), "unknown record version True", None),
        (_doc(match, start="zz"), "start", None),
        (_doc(match, start="00" * 277), "start", None),
        (_doc(match, start=bytes(bad_state).hex()), "not a saved game state", None),
        (_doc(match, agents=["a", "b"]), "agents", None),
        (_doc(match, plies={"0": 1}), "plies", None),
        (_doc(match, plies=plies[:3] + [[1]] + plies[4:]), "ply 4 is [1]", 4),
        (_doc(match, plies=plies[:2] + [[2, 1.5]]), "ply 3", 3),
        (_doc(match, plies=wrong_seat), "ply 5", 5),
        (_doc(match, plies=wrong_seat), "is not the mover", 5),
        (_doc(match, plies=illegal), "not a legal move for seat 1", 2),
        (_doc(match, plies=plies[:1] + [[1, 36400]]), "outside 0..36399", 2),
        (_doc(match, plies=passing), "passes but has a legal move", 3),
        (_doc(match, plies=moving), f"ply {first_pass + 1} ([{plies[first_pass][0]}, 0]): seat", first_pass + 1),
        (_doc(match, plies=moving), "must be a pass", first_pass + 1),
        (_doc(match, plies=plies + [[0, None]]), "already over", len(plies) + 1),
        (_doc(match, scores=[0, 0, 0, 0]), "scores", None),
        (_doc(match, over=False), "over", None),
    ]


def test_refusals_name_the_fault_and_the_first_bad_ply(match):
    for document, words, ply in _refusals(match):
        text = document if isinstance(document, str) else json.dumps(document)
        with pytest.raises(RecordError) as caught:
            Record.from_json(text)
        assert words in str(caught.value), (words, str(caught.value))
        assert caught.value.ply == ply, (words, caught.value.ply)


def test_cli_records_and_replays(tmp_path, capsys):
    record_path, html_path, png_path = tmp_path / "m.json", tmp_path / "m.html", tmp_path / "m.png"
    assert main(["--seed", "3", "--agents", "greedy", "--record", str(record_path)]) == 0
    record = read_record(record_path)
    assert record.agents == ["greedy"] * 4 and record.replay().is_over
    capsys.readouterr()

    assert main(["replay", str(record_path), "--ply", "5"]) == 0
    out = capsys.readouterr().out
    assert f"Ply 5 of {len(record.plies)}; scores {record.replay(5).scores}" in out

    assert main(["replay", str(record_path), "--html", str(html_path)]) == 0
    page = html_path.read_text()
    # Everything is inline: no script or style file, no fetch, no link to a web address.
    assert "<script>" in page and "<style>" in page
    for fetching in ("src=", "fetch(", "@import", "url(", 'href="http', "XMLHttpRequest"):
        assert fetching not in page, fetching
    if pytest.importorskip("PIL"):
        assert main(["replay", str(record_path), "--png", str(png_path)]) == 0
        assert png_path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    bad = tmp_path / "bad.json"
    data = json.loads(record_path.read_text())
    data["plies"][3][0] = (data["plies"][3][0] + 2) % 4
    bad.write_text(json.dumps(data))
    assert main(["replay", str(bad)]) == 1
    assert "ply 4" in capsys.readouterr().err


def test_action_cells_agree_with_the_engine():
    # Every legal action of every mover along a few random matches covers exactly the
    # cells that stepping it fills, in the absolute frame.
    rng = np.random.default_rng(11)
    checked = 0
    for _ in range(3):
        game = PyTessly()
        while not game.is_over:
            mover = game.agent_selection
            if game.terminations[mover]:
                game.step(None)
                continue
            legal = np.flatnonzero(np.frombuffer(game.observe(mover).action_mask, dtype=np.uint8))
            before = board_owners(game)
            for action in rng.choice(legal, size=min(8, legal.size), replace=False).tolist():
                after = game.copy()
                after.step(action)
                filled = np.argwhere(board_owners(after) != before)
                assert action_cells(action, mover) == tuple(map(tuple, filled.tolist()))
                assert (board_owners(after)[tuple(filled.T)] == mover).all()
                checked += 1
            game.step(int(rng.choice(legal)))
    assert checked > 200


def _play_env_episode(env, rng):
    """Plays one SingleAgentEnv episode with random legal actions; returns the final info."""
    _, info = env.reset(seed=int(rng.integers(1000)))
    done = False
    while not done:
        action = int(rng.choice(np.flatnonzero(env.action_masks())))
        _, _, done, _, info = env.step(action)
    return info


def test_single_agent_env_records_each_finished_episode(tmp_path):
    pytest.importorskip("gymnasium")
    from tessly_rl import SingleAgentEnv

    rng = np.random.default_rng(4)
    env = SingleAgentEnv(record_dir=tmp_path, seat=2)
    other = SingleAgentEnv(record_dir=tmp_path)  # shares the directory
    finals = []
    for _ in range(2):
        finals.append((_play_env_episode(env, rng)["scores"], env.game.to_bytes()))
    _play_env_episode(other, rng)
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["episode-000001.json", "episode-000002.json", "episode-000003.json"]
    assert [p.rsplit("/", 1)[-1] for p in env.recorder.saved] == names[:2]
    for path, (scores, state) in zip(env.recorder.saved, finals):
        record = read_record(path)
        assert record.agents == ["greedy", "greedy", "learner", "greedy"]
        assert record.scores() == scores and record.replay().to_bytes() == state

    # Without record_dir nothing is wrapped or written.
    plain = SingleAgentEnv()
    plain.reset(seed=1)
    assert isinstance(plain.game, PyTessly)


def test_aec_env_records_with_passes_and_from_a_state(tmp_path):
    pytest.importorskip("pettingzoo")
    import tessly_rl

    start = PyTessly()
    start.step(0)
    env = tessly_rl.env(record_dir=tmp_path)
    env.reset(options={"state": start.to_bytes()})
    rng = np.random.default_rng(2)
    for _agent in env.agent_iter():
        obs, _, terminated, truncated, _ = env.last()
        env.step(None if terminated or truncated else int(rng.choice(np.flatnonzero(obs["action_mask"]))))
    (path,) = env.unwrapped.recorder.saved
    record = read_record(path)
    assert record.start == start.to_bytes()
    assert record.replay().to_bytes() == env.unwrapped.game.to_bytes()
    assert any(action is None for _, action in record.plies)


def test_recorder_saves_a_recorded_match_when_told_or_when_watched_at_its_end(tmp_path):
    # `record` leaves the save to its caller (`finish`); `watch` saves inside the last step.
    recorder = EpisodeRecorder(tmp_path)
    names = ["a", "b", None, "d"]
    told = recorder.record(PyTessly(), names)
    watched = recorder.watch(PyTessly(), names)
    rng = np.random.default_rng(6)
    for game in (told, watched):
        while not game.is_over:
            mover = game.agent_selection
            legal = np.flatnonzero(np.frombuffer(game.observe(mover).action_mask, dtype=np.uint8))
            game.step(None if game.terminations[mover] else int(rng.choice(legal)))
    (watched_path,) = recorder.saved
    told_path = recorder.finish(told)
    assert recorder.saved == [watched_path, told_path]
    for path, game in ((told_path, told), (watched_path, watched)):
        record = read_record(path)
        assert record.agents == names and record.replay().to_bytes() == game.to_bytes()


def _failing_write(path, data, **kwargs):
    raise OSError(28, "No space left on device", path)


def test_a_record_that_fails_to_save_leaves_the_episode_whole(tmp_path, monkeypatch):
    # The save comes after the env has taken in the end of the match: the failure is a
    # warning and an info flag, never an exception out of step with the match half-ended.
    pytest.importorskip("pettingzoo")
    import tessly_rl
    from tessly_rl import SingleAgentEnv
    from tessly_rl.record import RecordNotSavedWarning

    monkeypatch.setattr(tessly_rl.record, "atomic_write", _failing_write)
    rng = np.random.default_rng(3)
    single = SingleAgentEnv(record_dir=tmp_path, seat=1)
    with pytest.warns(RecordNotSavedWarning, match="No space left on device"):
        info = _play_env_episode(single, rng)
    assert info["record_saved"] is False and single.game.is_over and "scores" in info
    _, reward, terminated, _, _ = single.step(0)  # the finished episode stays finished
    assert terminated and reward == 0.0

    aec = tessly_rl.env(record_dir=tmp_path)
    aec.reset()
    final = {}
    with pytest.warns(RecordNotSavedWarning):
        for agent in aec.agent_iter():
            obs, reward, terminated, truncated, info = aec.last()
            if terminated:
                final[agent] = (reward, info)
            aec.step(None if terminated or truncated else int(rng.choice(np.flatnonzero(obs["action_mask"]))))
    raw = aec.unwrapped
    assert raw.game.is_over and len(final) == 4
    assert sorted(reward for reward, _ in final.values()) == sorted(exact_outcome(raw.game, "rank"))
    assert all(info["record_saved"] is False and "score" in info for _, info in final.values())
    assert raw.recorder.failed == 1 and single.recorder.failed == 1
    assert list(tmp_path.iterdir()) == []

    # With a working disk again, the next episode is saved and says so.
    monkeypatch.undo()
    assert _play_env_episode(single, rng)["record_saved"] is True
    assert [os.path.basename(p) for p in single.recorder.saved] == ["episode-000001.json"]
