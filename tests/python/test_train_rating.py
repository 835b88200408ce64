"""Rated evaluations of ``tessly-rl train`` against a fixed ladder, and a finished run rated
again (``tessly-rl arena --run``). Skipped without torch."""

import json

import numpy as np
import pytest

pytest.importorskip("torch")

from tessly_rl.agents.learned import NumpyNet  # noqa: E402
from tessly_rl.cli import main  # noqa: E402
from tessly_rl.rating.runs import rate_run  # noqa: E402
from tessly_rl.torch import load_checkpoint  # noqa: E402

# A tiny network, a cheap ladder and few matches, so that a run takes seconds.
QUICK = ["--games", "8", "--threads", "2", "--conv-channels", "8", "--conv-layers", "1", "--value-hiddens", "8"]
QUICK += ["--batch-size", "32", "--eval-matches", "8", "--final-eval-matches", "8", "--no-progress"]
RATED = ["--ladder", "greedy,random", "--ladder-matches", "16", "--rating-matches", "16", "--rating-checkpoints", "2"]


def _log(out):
    return [json.loads(line) for line in (out / "log.jsonl").read_text().splitlines()]


@pytest.fixture(scope="module")
def rated_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("rated") / "run"
    assert main(["train", "--minutes", "0.1", "--eval-minutes", "0.03", *QUICK, *RATED, "--out", str(out)]) == 0
    return out


def test_the_command_line_reports_each_rating(rated_run, capsys):
    # The fixture's output went before this test: run a second, shorter run to see it.
    out = rated_run.parent / "short"
    assert main(["train", "--minutes", "0.01", *QUICK, *RATED, "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    final = _log(out)[-1]["rating"]
    assert f"rating {final['elo']:.0f} ({final['low']:.0f} .. {final['high']:.0f}) on the ladder" in printed
    assert printed.count(" rating ") == len(_log(out)) + 1  # a line per evaluation, and the final line


def test_every_evaluation_rates_the_learner_and_its_latest_checkpoints_on_the_anchors_scale(rated_run):
    log = _log(rated_run)
    anchors = json.loads((rated_run / "ladder.json").read_text())
    ladder = {row["agent"]: row["rating"] for row in anchors["agents"]}
    assert anchors["ladder"] == ["greedy", "random"] and anchors["matches"] == 16
    # Measured once with mean 0, then held: every entry carries the same anchors.
    assert abs(sum(ladder.values())) < 1e-6 and ladder["greedy"] > ladder["random"]
    assert len(log) >= 3 and all(e["ladder"] == {k: round(v, 1) for k, v in ladder.items()} for e in log)
    for index, entry in enumerate(log):
        assert entry["checkpoint"] == f"checkpoints/{index:04d}.npz"
        rating = entry["rating"]
        assert rating["low"] <= rating["elo"] <= rating["high"] and rating["matches"] > 0
        # A network of seconds plays far below greedy, whose anchor is the top of this ladder.
        assert rating["high"] < ladder["greedy"]
        earlier = [e["checkpoint"] for e in reversed(log[:index])][:2]
        assert [c["checkpoint"] for c in entry["checkpoint_ratings"]] == earlier
        assert [c["minutes"] for c in entry["checkpoint_ratings"]] == [
            e["minutes"] for e in reversed(log[:index]) if e["checkpoint"] in earlier
        ]
        assert all(c["low"] <= c["elo"] <= c["high"] for c in entry["checkpoint_ratings"])
    # The 16 matches are shared among the rated weights, in blocks of 4 with the learner first.
    assert [e["rating"]["matches"] for e in log[2:]] == [8] * (len(log) - 2)
    # The weights kept for the last evaluation are the run's final policy.npz.
    kept, final = NumpyNet.load(rated_run / log[-1]["checkpoint"]).w, NumpyNet.load(rated_run / "policy.npz").w
    assert kept.keys() == final.keys() and all(np.array_equal(kept[k], final[k]) for k in kept)
    assert load_checkpoint(rated_run / "checkpoint.pt")[1]["anchors"] == anchors


def test_a_resumed_run_reuses_its_checkpoints_anchors(rated_run, tmp_path, monkeypatch, capsys):
    run = tmp_path / "run"
    run.mkdir()
    for path in rated_run.rglob("*"):
        target = run / path.relative_to(rated_run)
        target.parent.mkdir(parents=True, exist_ok=True)
        if path.is_file():
            target.write_bytes(path.read_bytes())
    before = _log(run)
    # The anchors come from the checkpoint: no ladder round, even without the run's ladder.json.
    (run / "ladder.json").unlink()

    def no_round(*_args, **_kwargs):
        raise AssertionError("a resumed run measured the ladder again")

    monkeypatch.setattr("tessly_rl.training.evaluation.measure_anchors", no_round)
    resume = ["--resume", str(run / "checkpoint.pt"), "--out", str(run)]
    assert main(["train", "--minutes", "0.02", "--eval-minutes", "0.01", *QUICK, *RATED, *resume]) == 0
    after = _log(run)
    assert after[: len(before)] == before and len(after) > len(before)
    assert all(e["ladder"] == before[0]["ladder"] and e["rating"]["low"] <= e["rating"]["elo"] for e in after)
    assert after[len(before)]["checkpoint"] == f"checkpoints/{len(before):04d}.npz"
    capsys.readouterr()
    # Another ladder would put the resumed ratings on another scale: refused before training.
    other = ["--ladder", "greedy,lookahead", "--rating-matches", "16"]
    assert main(["train", "--minutes", "0.02", *QUICK, *other, *resume]) == 2
    assert "rated against the ladder greedy,random: resume it with --ladder greedy,random" in capsys.readouterr().err


@pytest.mark.parametrize(
    "args, message",
    [
        (["--ladder", "greedy,oracle"], "Unknown agent 'oracle' in the ladder"),
        (["--ladder", "greedy"], "A ladder needs at least 2 agents"),
        (["--ladder", "greedy,random,greedy"], "The ladder names greedy more than once"),
        (["--ladder", "greedy,self"], "Unknown agent 'self' in the ladder"),
        (["--rating-matches", "10"], "'10' is not a multiple of 4"),
    ],
)
def test_bad_ladders_are_refused_at_once(args, message, tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_info:
        main(["train", *args, "--out", str(tmp_path / "run")])
    assert exit_info.value.code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "run").exists()


def test_a_finished_run_is_rated_again_with_more_matches(rated_run, capsys):
    log = _log(rated_run)
    document = rate_run(str(rated_run), 12, workers=2, bootstrap=50, seed=3)
    rows = document["checkpoints"]
    assert [(r["checkpoint"], r["minutes"]) for r in rows] == [(e["checkpoint"], e["minutes"]) for e in log]
    assert all(r["matches"] == 12 and r["low"] <= r["elo"] <= r["high"] for r in rows)
    assert document["anchors"] == json.loads((rated_run / "ladder.json").read_text())
    assert len(document["results"]) == 12 * len(rows)
    assert json.loads((rated_run / "ratings.json").read_text()) == document
    assert (rated_run / "ratings.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The command prints the same table, and refuses what it cannot rate.
    assert main(["arena", "--run", str(rated_run), "--matches", "4", "--workers", "1", "--bootstrap", "20"]) == 0
    out = capsys.readouterr().out
    assert "against the ladder greedy" in out and all(r["checkpoint"] in out for r in rows)
    for args, message in [
        (["--matches", "6"], "a multiple of 4"),
        (["--agents", "greedy,random"], "without --agents"),
    ]:
        with pytest.raises(SystemExit) as exit_info:
            main(["arena", "--run", str(rated_run), *args])
        assert exit_info.value.code == 2 and message in capsys.readouterr().err
    with pytest.raises(ValueError, match="Cannot read the run's log"):
        rate_run(str(rated_run / "checkpoints"), 4)
    # Against another ladder, its anchors measured first; a run without anchors needs one.
    other = rate_run(str(rated_run), 4, ladder=["greedy", "lookahead"], ladder_matches=8, workers=1, bootstrap=10)
    assert other["anchors"]["ladder"] == ["greedy", "lookahead"] and len(other["checkpoints"]) == len(rows)
    (rated_run / "ladder.json").unlink()
    with pytest.raises(ValueError, match="has no ladder.json"):
        rate_run(str(rated_run), 4)
