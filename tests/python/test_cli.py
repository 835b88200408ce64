"""`python -m tessly_rl` run as a user would, in a subprocess."""

import re
import subprocess
import sys
from fractions import Fraction
from importlib import metadata

import pytest


def run(*args):
    return subprocess.run(
        [sys.executable, "-m", "tessly_rl", *args], capture_output=True, text=True, timeout=120, check=False
    )


def table_rows(text, columns):
    """The rows of the seat table: lines that start with a seat number 0..3."""
    rows = [line.split() for line in text.splitlines() if re.match(r"^[0-3]\s+(blue|yellow|red|green)\s", line)]
    assert [int(row[0]) for row in rows] == [0, 1, 2, 3] and all(len(row) == columns for row in rows)
    return rows


def test_default_run_prints_board_scores_and_outcomes():
    result = run()
    assert result.returncode == 0, result.stderr
    out = result.stdout
    lines = out.splitlines()
    assert lines[0].startswith("  |  0 |  1 |") and lines[40].startswith("19|")
    assert "\x1b[44mx\x1b[0m" in out  # seat 0's pieces in blue
    rows = table_rows(out, 7)  # seat, colour, agent, score, then score / win_share / rank
    assert [row[2] for row in rows] == ["greedy", "random", "greedy", "random"]
    scores = [int(row[3]) for row in rows]
    assert all(-89 <= s <= 20 for s in scores)
    assert [float(row[4]) for row in rows] == scores
    win_share = [Fraction(row[5]).limit_denominator(4) for row in rows]
    rank = [Fraction(row[6]).limit_denominator(6) for row in rows]
    assert sum(win_share) == 1 and sum(rank) == 2
    best = max(scores)
    assert all((w > 0) == (s == best) for w, s in zip(win_share, scores))
    # The same seed gives the same match; another seed another one.
    assert run().stdout == out
    assert run("--seed", "1").stdout != out


def test_several_matches_summary_and_png(tmp_path):
    pytest.importorskip("PIL")
    png = tmp_path / "final.png"
    result = run("--matches", "3", "--seed", "5", "--agents", "random", "--png", str(png))
    assert result.returncode == 0, result.stderr
    assert "Summary of 3 matches (seed 5)" in result.stdout
    rows = table_rows(result.stdout, 9)
    assert {row[2] for row in rows} == {"random"}
    assert sum(int(row[6]) for row in rows) >= 3  # every match has at least one winner
    from PIL import Image

    with Image.open(png) as image:
        # The board, 481 pixels square, and the legend under it.
        assert image.format == "PNG" and image.width == 481 and image.height > 481 + 4 * 20


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--agents", "greedy,alphazero,random,random"], "random, greedy"),
        (["--agents", "greedy,random"], "random, greedy"),
        (["--matches", "0"], "not a positive whole number"),
    ],
)
def test_bad_options_exit_with_usage_error(args, message):
    result = run(*args)
    assert result.returncode == 2 and message in result.stderr


def test_console_script_is_the_cli():
    try:
        (script,) = metadata.entry_points(group="console_scripts", name="tessly-rl")
    except (ValueError, metadata.PackageNotFoundError):
        pytest.skip("the package is not installed with its metadata")
    from tessly_rl.cli import main

    assert script.load() is main
