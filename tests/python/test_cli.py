"""`python -m tessly_rl` run as a user would, in a subprocess."""

import io
import os
import re
import subprocess
import sys
from fractions import Fraction
from importlib import metadata

import numpy as np
import pytest

from tessly_rl.board_text import SEAT_LETTERS, colour_wanted

ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
WIDE_HEADER = "  |  0 |  1 |  2 |  3 |  4 |  5 |  6 |  7 |  8 |  9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 |"
# The environment of a plain run: no colour settings from the caller's terminal.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM", "FORCE_COLOR")}


def run(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "tessly_rl", *args],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=PLAIN_ENV if env is None else env,
    )


def table_rows(text, columns):
    """The rows of the seat table: lines that start with a seat number 0..3."""
    rows = [line.split() for line in text.splitlines() if re.match(r"^[0-3]\s+(blue|yellow|red|green)\s", line)]
    assert [int(row[0]) for row in rows] == [0, 1, 2, 3] and all(len(row) == columns for row in rows)
    return rows


def narrow_owners(lines):
    """The seat letter (or ".") of every cell of the narrow board's 20 row lines."""
    assert [line[:2] for line in lines] == [f"{r:2d}" for r in range(20)]
    return [[line[2 + 2 * c + 1] for c in range(20)] for line in lines]


def test_default_run_prints_narrow_board_scores_and_outcomes():
    result = run()
    assert result.returncode == 0, result.stderr
    out = result.stdout
    lines = out.splitlines()
    # A pipe gets no colour; every line fits an 80-column terminal.
    assert "\x1b" not in out and max(map(len, lines)) <= 80
    assert lines[1] == "  " + "".join(f" {c % 10}" for c in range(20))
    cells = narrow_owners(lines[2:22])
    assert {cell for row in cells for cell in row} <= {".", *SEAT_LETTERS}
    # Each seat's first piece covers its own corner: seat 0 top left, then clockwise.
    assert (cells[0][0], cells[0][19], cells[19][19], cells[19][0]) == SEAT_LETTERS

    header = next(line for line in lines if line.startswith("seat")).split()
    assert len(header) == len(set(header)) == 7
    rows = table_rows(out, 7)  # seat, colour, agent, score, then the outcome in each mode
    assert [row[2] for row in rows] == ["greedy", "random", "greedy", "random"]
    scores = [int(row[3]) for row in rows]
    assert all(-89 <= s <= 20 for s in scores)
    # A seat's letters are the cells it placed: all 89 of them, or 89 less the score's loss.
    placed = [sum(row.count(letter) for row in cells) for letter in SEAT_LETTERS]
    assert all(p == (89 + s if s < 0 else 89) for s, p in zip(scores, placed))
    assert [float(row[4]) for row in rows] == scores
    win_share = [Fraction(row[5]).limit_denominator(4) for row in rows]
    rank = [Fraction(row[6]).limit_denominator(6) for row in rows]
    assert sum(win_share) == 1 and sum(rank) == 2
    best = max(scores)
    assert all((w > 0) == (s == best) for w, s in zip(win_share, scores))
    # The same seed gives the same match; another seed another one.
    assert run().stdout == out
    assert run("--seed", "1").stdout != out


def test_ansi_prints_the_games_own_text_of_the_same_match():
    wide = run("--ansi", "--seed", "3")
    narrow = run("--seed", "3")
    assert wide.returncode == narrow.returncode == 0, wide.stderr
    lines = wide.stdout.splitlines()
    assert lines[0] == WIDE_HEADER and lines[40].startswith("19|") and "\x1b[44mx\x1b[0m" in wide.stdout
    # The same cells as the narrow board: each wide cell is "|", two spaces, its mark, a space.
    colours = {"\x1b[44m": "B", "\x1b[43m": "Y", "\x1b[41m": "R", "\x1b[42m": "G"}
    wide_cells = [[colours.get(cell[2:7], ".") for cell in line[2:].split("|")[1:21]] for line in lines[2:41:2]]
    assert wide_cells == narrow_owners(narrow.stdout.splitlines()[2:22])
    assert wide.stdout.split("\n", 41)[41] == narrow.stdout.split("\n", 23)[23]  # the same table


def run_on_terminal(*args, env):
    """Runs the command with a pseudo-terminal as stdout; returns what it wrote there."""
    pty = pytest.importorskip("pty")  # POSIX only
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(
            [sys.executable, "-m", "tessly_rl", *args], stdout=follower, stderr=subprocess.PIPE, env=env
        )
        os.close(follower)
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            chunks.append(chunk)
        assert process.wait(timeout=120) == 0, process.stderr.read()
        process.stderr.close()
    finally:
        os.close(leader)
    return b"".join(chunks).decode().replace("\r\n", "\n")


@pytest.mark.parametrize(
    ("settings", "args", "coloured"),
    [
        ({}, [], True),
        ({"NO_COLOR": "1"}, [], False),
        ({"NO_COLOR": ""}, [], True),  # an empty NO_COLOR counts as unset
        ({"TERM": "dumb"}, [], False),
        ({}, ["--colour", "never"], False),
        ({"NO_COLOR": "1"}, ["--color", "always"], True),
    ],
)
def test_colour_on_a_terminal(settings, args, coloured):
    out = run_on_terminal(*args, env={**PLAIN_ENV, "TERM": "xterm", **settings})
    assert ("\x1b[" in out) == coloured
    lines = ESCAPE.sub("", out).splitlines()
    # Coloured or not, the board reads the same: letters in two-character cells.
    assert max(map(len, lines)) <= 80 and narrow_owners(lines[2:22])[0][0] == "B"


def test_colour_always_reaches_a_pipe():
    out = run("--colour", "always").stdout
    assert "\x1b[97;44m B\x1b[0m" in out
    assert ESCAPE.sub("", out) == run().stdout


class _Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize(
    ("tty", "environ", "expected"),
    [
        (True, {"TERM": "xterm-256color"}, True),
        (True, {}, True),
        (False, {"TERM": "xterm"}, False),
        (True, {"TERM": "dumb"}, False),
        (True, {"NO_COLOR": "yes"}, False),
        (True, {"NO_COLOR": ""}, True),
    ],
)
def test_colour_wanted(tty, environ, expected):
    assert colour_wanted(_Stream(tty), environ) is expected


def test_no_colour_on_a_closed_stream():
    stream = io.StringIO()
    stream.close()
    assert colour_wanted(stream, {}) is False


def test_search_agents_play_from_the_command_line():
    result = run("--agents", "lookahead,mcts,greedy,random", "--seed", "2")
    assert result.returncode == 0, result.stderr
    assert [row[2] for row in table_rows(result.stdout, 7)] == ["lookahead", "mcts", "greedy", "random"]


def test_several_matches_summary_and_image_formats(tmp_path):
    pytest.importorskip("PIL")
    from PIL import Image

    png, jpg = tmp_path / "final.png", tmp_path / "final.JPG"
    result = run("--matches", "3", "--seed", "5", "--agents", "random", "--png", str(png))
    assert result.returncode == 0, result.stderr
    assert "Summary of 3 matches (seed 5)" in result.stdout
    lines = result.stdout.splitlines()
    assert max(map(len, lines[:-1])) <= 80 and lines[-1] == f"Saved the final board to {png}"
    header = next(line for line in result.stdout.splitlines() if line.startswith("seat"))
    assert "worst" in header and header.count("score") == 1
    rows = table_rows(result.stdout, 9)
    assert {row[2] for row in rows} == {"random"}
    assert sum(int(row[6]) for row in rows) >= 3  # every match has at least one winner
    assert run("--seed", "5", "--agents", "random", "--png", str(jpg)).returncode == 0
    # The board, 481 pixels square, and the legend under it; the extension, in any case,
    # chooses the format.
    for path, format in ((png, "PNG"), (jpg, "JPEG")):
        with Image.open(path) as image:
            assert image.format == format and image.width == 481 and image.height > 481 + 4 * 20


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--agents", "greedy,alphazero,random,random"], "Unknown agent 'alphazero'; accepted: 'random', 'greedy'"),
        (["--agents", "greedy,random"], "random, greedy"),
        (["--matches", "0"], "argument --matches: '0' is not a whole number of matches from 1 to 1,000,000"),
        # Past the bound, before the outcomes' array would ask for gigabytes or more than numpy allows.
        (["--matches", "1000001"], "argument --matches: '1000001' is not a whole number of matches from 1 to"),
        (["--matches", "10000000000"], "'10000000000' is not a whole number of matches"),
        (["--matches", "9" * 30], "is not a whole number of matches"),
        (["--seed", "-1"], "argument --seed: '-1' is not a whole number of 0 or more"),
        (["--seed", "0x10"], "argument --seed: '0x10' is not a whole number of 0 or more"),
        (["--png", "/no/such/dir/x.png"], "argument --png: '/no/such/dir/x.png': there is no directory '/no/such/dir'"),
        (["--png", "{tmp}/board.xyz"], "can't write '.xyz' images; use .png, .jpg,"),
        (["--png", "{tmp}/board.xbm"], "can't write '.xbm' images"),  # Pillow's, but not for colour
        (["--png", "{tmp}"], "is a directory"),
        (["--record", "/no/such/dir/m.json"], "argument --record: '/no/such/dir/m.json': there is no directory"),
    ],
)
def test_bad_options_are_refused_before_any_match(args, message, tmp_path):
    if "--png" in args:
        pytest.importorskip("PIL")
    # A million matches would run past the timeout: the refusal has to come first.
    args = [arg.format(tmp=tmp_path) for arg in args] + ["--matches", "1000000"] * ("--matches" not in args)
    result = run(*args)
    assert result.returncode == 2 and result.stdout == ""
    assert "Traceback" not in result.stderr and result.stderr.startswith("usage: tessly-rl")
    last = result.stderr.splitlines()[-1]
    assert last.startswith("tessly-rl: error: ") and message in last
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_image_that_fails_to_save_after_the_matches():
    pytest.importorskip("PIL")
    # /dev/full passes every check up front; the write itself fails with ENOSPC.
    result = run("--png", "/dev/full")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr == "tessly-rl: error: could not save '/dev/full': No space left on device\n"
    assert "Final scores after" in result.stdout  # the run's results are shown all the same


@pytest.mark.parametrize("args", [[], ["--ansi"], ["--matches", "2"]])
def test_closed_pipe_ends_quietly(args):
    # The reader is gone before the first write, as when `head` has read its lines.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            [sys.executable, "-m", "tessly_rl", *args],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
            check=False,
            env=PLAIN_ENV,
        )
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (141, "")


def test_console_script_is_the_cli():
    try:
        (script,) = metadata.entry_points(group="console_scripts", name="tessly-rl")
    except (ValueError, metadata.PackageNotFoundError):
        pytest.skip("the package is not installed with its metadata")
    from tessly_rl.cli import main

    assert script.load() is main


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A finished match's record, and its number of plies."""
    path = tmp_path_factory.mktemp("replay") / "match.json"
    assert run("--seed", "3", "--record", str(path)).returncode == 0
    from tessly_rl.record import read_record

    return path, len(read_record(path).plies)


@pytest.mark.parametrize(("settings", "coloured"), [({"NO_COLOR": "1"}, False), ({"TERM": "dumb"}, False), ({}, True)])
def test_replay_text_is_the_lettered_board(recorded, settings, coloured):
    path, plies = recorded
    out = run_on_terminal("replay", str(path), "--ply", "8", env={**PLAIN_ENV, "TERM": "xterm", **settings})
    assert ("\x1b[" in out) == coloured
    lines = ESCAPE.sub("", out).splitlines()
    cells = narrow_owners(lines[2:22])
    # Eight placements: two pieces of each seat, the first ones on their corners.
    assert (cells[0][0], cells[0][19], cells[19][19], cells[19][0]) == SEAT_LETTERS
    assert max(map(len, lines)) <= 80 and f"Ply 8 of {plies};" in out


@pytest.mark.parametrize(
    ("ply", "status", "words"),
    [
        ("0", 0, "Ply 0 of"),
        ("last", 0, "match over"),
        ("-1", 2, "outside 0.."),
        ("past", 2, "outside 0.."),
        ("x", 2, "invalid int value"),
    ],
)
def test_replay_ply_bounds(recorded, ply, status, words):
    path, plies = recorded
    ply = {"last": str(plies), "past": str(plies + 1)}.get(ply, ply)
    result = run("replay", str(path), "--ply", ply)
    assert result.returncode == status
    assert words in (result.stdout if status == 0 else result.stderr)
    assert "Traceback" not in result.stderr


def test_replay_png_has_a_caption_and_marks_the_last_placement(recorded, tmp_path):
    pytest.importorskip("PIL")
    from PIL import Image

    from tessly_rl.record import read_record
    from tessly_rl.render import save_png
    from tessly_rl.viewer.geometry import action_cells

    path, _ = recorded
    record = read_record(path)
    out = tmp_path / "ply9.png"
    assert run("replay", str(path), "--ply", "9", "--png", str(out)).returncode == 0
    picture = np.asarray(Image.open(out).convert("RGB"))
    plain = tmp_path / "plain.png"
    save_png(record.replay(9), plain, agents=record.agents)
    assert picture.shape[0] == np.asarray(Image.open(plain)).shape[0] + 24  # one caption line more
    seat, action = record.plies[8]
    marked = set(action_cells(action, seat))
    # White, which no seat's colour is, at the middle of exactly the last placement's cells.
    middles = {(r, c): tuple(picture[r * 24 + 12, c * 24 + 12]) for r in range(20) for c in range(20)}
    assert {cell for cell, rgb in middles.items() if rgb == (255, 255, 255)} == marked


def _interrupt_when(process, ready, seconds):
    """Sends SIGINT to `process` once `ready()` holds (or `seconds` have passed); returns its exit status."""
    import signal
    import time

    deadline = time.monotonic() + seconds
    while not ready() and time.monotonic() < deadline:
        time.sleep(0.1)
    process.send_signal(signal.SIGINT)
    return process.wait(timeout=60)


def test_ctrl_c_prints_a_partial_summary(tmp_path):
    record = tmp_path / "never.json"
    process = subprocess.Popen(
        [sys.executable, "-m", "tessly_rl", "--matches", "100000", "--record", str(record)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**PLAIN_ENV, "PYTHONUNBUFFERED": "1"},
    )
    try:
        # No bar on a pipe: give the run time to finish some matches.
        status = _interrupt_when(process, lambda: False, 4.0)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert status == 130 and "Traceback" not in err
    match = re.search(r"Partial summary, interrupted: (\d+) of 100000 matches played", out)
    assert match and int(match.group(1)) >= 1, out
    assert len(table_rows(out, 9)) == 4 and not record.exists()  # nothing saved from a cut-short run


def test_play_server_exits_130_on_ctrl_c():
    process = subprocess.Popen(
        [sys.executable, "-m", "tessly_rl", "play", "--seed", "1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=PLAIN_ENV,
    )
    try:
        first = process.stdout.readline()
        assert first.startswith("Serving the play page at http://127.0.0.1:")
        status = _interrupt_when(process, lambda: True, 0)
        err = process.stderr.read()
    finally:
        process.kill()
        process.stdout.close()
        process.stderr.close()
    assert status == 130 and "Traceback" not in err
