"""render(): the board text and where it goes. Each case runs in a child interpreter, so
what reaches file descriptor 1 can be read exactly."""

import subprocess
import sys
import textwrap

HEADER = "  |  0 |  1 |  2 |  3 |  4 |  5 |  6 |  7 |  8 |  9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 |"
RULE = "-" * 103
EMPTY_CELL = "  . |"
BLUE, YELLOW, RED, GREEN = ("  \x1b[4%dmx\x1b[0m |" % c for c in (4, 3, 1, 2))


def board(rows):
    """The picture for the given row lines (row number -> 20 cell strings)."""
    lines = [HEADER, RULE]
    for r in range(20):
        lines.append("%2d|" % r + "".join(rows.get(r, [EMPTY_CELL] * 20)))
        if r < 19:
            lines.append(RULE)
    return "\n".join(lines)


def run(script, **kwargs):
    code = "from tessly_rl._tessly import PyTessly\n" + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, **kwargs)


def test_empty_board():
    out = run("PyTessly().render()")
    assert out.returncode == 0, out.stderr
    expected = board({})
    assert len(expected) == 4263 and expected.count("\n") == 40
    assert "\x1b" not in expected and "x" not in expected
    assert out.stdout == (expected + "\n").encode()


def test_scripted_position():
    # Each seat plays its monomino on its own start cell, then seat 0 adds the vertical
    # domino at (1, 1)-(2, 1).
    out = run(
        """
        g = PyTessly()
        for _ in range(4):
            g.step(0)
        g.step(2 * 400 + 1 * 20 + 1)
        g.render()
        """
    )
    assert out.returncode == 0, out.stderr
    expected = board(
        {
            0: [BLUE] + [EMPTY_CELL] * 18 + [YELLOW],
            1: [EMPTY_CELL, BLUE] + [EMPTY_CELL] * 18,
            2: [EMPTY_CELL, BLUE] + [EMPTY_CELL] * 18,
            19: [GREEN] + [EMPTY_CELL] * 18 + [RED],
        }
    )
    assert len(expected) == 4263 + 9 * 6
    assert out.stdout == (expected + "\n").encode()
    lines = out.stdout.decode().split("\n")
    assert lines[2].startswith(" 0|  \x1b[44mx\x1b[0m |  . ")
    assert lines[40].startswith("19|") and lines[40].endswith("|") and lines[41] == ""


def test_lower_seat_wins_a_shared_cell():
    # Only a restored state can have two seats on one cell; seat 1 and seat 3 share (0, 5).
    out = run(
        """
        data = bytearray(PyTessly().to_bytes())
        for seat in (3, 1):
            data[1 + 69 * seat + 48] |= 1 << 5
        PyTessly.from_bytes(bytes(data)).render()
        """
    )
    assert out.returncode == 0, out.stderr
    expected = board({0: [EMPTY_CELL] * 5 + [YELLOW] + [EMPTY_CELL] * 14})
    assert out.stdout == (expected + "\n").encode()


def test_bypasses_sys_stdout():
    out = run(
        """
        import contextlib, io, sys
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            PyTessly().render()
        sys.stderr.write(repr(buffer.getvalue()))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == b"''"
    assert out.stdout == (board({}) + "\n").encode()


def test_closed_stdout_is_ignored():
    out = run(
        """
        import os, sys
        g = PyTessly()
        os.close(1)
        g.render()
        sys.stderr.write("rendered %d" % g.ply)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == b"rendered 0"


def test_write_failure_is_internal_failure():
    # A pipe whose reader is gone: the write fails with EPIPE (Python ignores SIGPIPE).
    out = run(
        """
        import os, sys
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(read_end)
        os.close(write_end)
        g = PyTessly()
        try:
            g.render()
        except Exception:
            sys.stderr.write("caught as Exception")
        except BaseException as e:
            kind = type(e)
            sys.stderr.write("|".join([
                kind.__module__ + "." + kind.__name__,
                ",".join(c.__name__ for c in kind.__mro__[1:]),
                str(e),
            ]))
        g.step(0)  # the borrow was released
        sys.stderr.write("|%d" % g.ply)
        """
    )
    assert out.returncode == 0, out.stderr
    name, bases, message, ply = out.stderr.decode().split("|")
    assert bases == "BaseException,object"
    assert name.startswith("tessly_rl._tessly.")
    assert "stdout" in message and "Broken pipe" in message
    assert ply == "1"


def test_interrupt_while_stdout_is_blocked(tmp_path):
    # The child renders into a pipe that nobody reads, so its write blocks once the pipe is
    # full; Ctrl-C (SIGINT) must still end it with KeyboardInterrupt. The child sets
    # Python's SIGINT handler itself: a shell runs background jobs with SIGINT ignored,
    # children inherit that, and Python then leaves it ignored.
    import signal
    import time

    code = textwrap.dedent(
        """
        import signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from tessly_rl._tessly import PyTessly
        g = PyTessly()
        print("ready", file=sys.stderr, flush=True)
        while True:
            g.render()
        """
    )
    with open(tmp_path / "stderr", "w+b") as err:
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=err)
        try:
            deadline = time.monotonic() + 30
            while b"ready" not in (tmp_path / "stderr").read_bytes() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)  # a pipe holds a few dozen boards, so by now the write is blocked
            child.send_signal(signal.SIGINT)
            returncode = child.wait(timeout=20)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        err.seek(0)
        stderr = err.read().decode()
    assert returncode != 0
    assert "KeyboardInterrupt" in stderr, stderr
