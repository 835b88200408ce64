"""The test runner's shell scripts: every selected suite runs and the run reports them all,
a suite past its time bound is stopped and named, apt waits for a lock held by someone
else, and the lock check finds what a suite installed outside the lock."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "lock"))
import lock  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")


def test_every_suite_runs_and_a_failure_is_reported_at_the_end(tmp_path):
    (tmp_path / "tests" / "suites").mkdir(parents=True)
    shutil.copy(ROOT / "tests" / "run_all.sh", tmp_path / "tests")
    for name, body in [("10-first", "echo ran first"), ("20-broken", "exit 3"), ("30-last", "echo ran last")]:
        (tmp_path / "tests" / "suites" / f"{name}.sh").write_text(body + "\n")
    env = {**os.environ, "TESSLY_WORK_DIR": str(tmp_path / "build")}
    result = subprocess.run(
        ["bash", "tests/run_all.sh"], cwd=tmp_path, capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 1
    assert "ran first" in result.stdout and "ran last" in result.stdout
    table = result.stdout[result.stdout.index("suite  ") :].splitlines()
    assert [line.split()[:2] for line in table[1:4]] == [
        ["10-first", "passed"],
        ["20-broken", "FAILED"],
        ["30-last", "passed"],
    ]
    assert table[4].startswith("=== 1 of 3 selected suites failed")

    selected = subprocess.run(
        ["bash", "tests/run_all.sh", "first", "last"], cwd=tmp_path, capture_output=True, text=True, env=env, timeout=60
    )
    assert selected.returncode == 0 and "20-broken" not in selected.stdout


def test_a_suite_past_its_bound_is_stopped_with_what_it_started_and_named(tmp_path):
    (tmp_path / "tests" / "suites").mkdir(parents=True)
    shutil.copy(ROOT / "tests" / "run_all.sh", tmp_path / "tests")
    marker = tmp_path / "child-survived"
    # The suite starts a child in a process group of its own, as a step's timeout does; it
    # must be stopped with the suite.
    slow = f"# bound: 2\ntimeout 100 sh -c 'sleep 8; touch {marker}' &\nsleep 60\n"
    (tmp_path / "tests" / "suites" / "10-slow.sh").write_text(slow)
    (tmp_path / "tests" / "suites" / "20-quick.sh").write_text("echo quick\n")
    env = {**os.environ, "TESSLY_WORK_DIR": str(tmp_path / "build")}
    start = time.monotonic()
    result = subprocess.run(
        ["bash", "tests/run_all.sh"], cwd=tmp_path, capture_output=True, text=True, env=env, timeout=60
    )
    assert time.monotonic() - start < 30
    assert result.returncode == 1
    assert "=== suite 10-slow ran over its bound of 2 s: stopped after" in result.stdout
    table = result.stdout[result.stdout.index("suite  ") :].splitlines()
    assert table[1].split()[:3] == ["10-slow", "TIMED", "OUT"] and table[2].split()[:2] == ["20-quick", "passed"]
    time.sleep(8)
    assert not marker.exists()


def test_the_lock_check_names_what_is_outside_the_lock():
    text = (
        "# a comment\n"
        "numpy==2.4.6; python_version == '3.11'\n"
        "numpy==2.5.5; python_version == '3.12' or python_version == '3.13'\n"
        "Pillow==13.0.0\n"
    )
    on_311 = lock.read_lock(text, {"python_version": "3.11"})
    assert on_311 == {"numpy": "2.4.6", "pillow": "13.0.0"}
    installed = {"numpy": "2.5.5", "pillow": "13.0.0", "tqdm": "4.70.2", "tessly-rl": "0.1.0"}
    assert lock.strays(on_311, installed) == [
        "numpy==2.5.5 where the lock pins 2.4.6",
        "tqdm==4.70.2 is not in the lock",
    ]
    assert lock.strays(lock.read_lock(text, {"python_version": "3.13"}), installed) == [
        "tqdm==4.70.2 is not in the lock"
    ]
    with pytest.raises(ValueError, match="line 1: not NAME==VERSION"):
        lock.read_lock("numpy>=2\n")
    with pytest.raises(ValueError, match="pinned twice"):
        lock.read_lock("numpy==1\nnumpy==2\n")


def test_apt_waits_for_the_lock(tmp_path):
    # A stand-in apt-get that logs its arguments; the probe of a missing path needs it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "apt-get"
    fake.write_text(f'#!/bin/sh\necho "$@" >> {tmp_path / "apt.log"}\n')
    fake.chmod(0o755)
    (bin_dir / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
    (bin_dir / "sudo").chmod(0o755)
    script = f"source {ROOT / 'tests' / 'suites' / 'common.sh'}; apt_need some-package:{tmp_path / 'missing'}"
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "TESSLY_WORK_DIR": str(tmp_path / "build")}
    subprocess.run(["bash", "-c", script], check=True, env=env, timeout=60)
    calls = (tmp_path / "apt.log").read_text().splitlines()
    assert len(calls) == 2 and all(call.startswith("-o DPkg::Lock::Timeout=300 ") for call in calls), calls
    assert calls[1].endswith("install -y -qq some-package")
