"""The test runner's shell scripts: every selected suite runs and the run reports them all,
and apt waits for a lock held by someone else."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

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
