"""Every ```python block of README.md and docs/*.md, the quick command lines of their shell
blocks, and every script in examples/ run as written, each in a directory of its own.

What a block or script imports decides what it needs: one that needs an extra is marked
with it and runs in the suite whose environment has that extra (`-m sb3`, ...); elsewhere
it skips. The tables below hold only the exceptions: the few numbers a slow block runs
with instead of its own, the small arguments of the scripts, and, with the reason, what
is not run at all."""

from __future__ import annotations

import ast
import os
import pathlib
import re
import shlex
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass, field

import pytest
from doc_blocks import ROOT, blocks

# What an import means: the marker of the extra (and so the suite) it needs. A block that
# needs several runs where the first of MARKERS that it needs is installed.
NEEDS = {
    "torch": "torch",
    "tessly_rl.torch": "torch",
    "sb3_contrib": "sb3",
    "stable_baselines3": "sb3",
    "tessly_rl.sb3": "sb3",
    "ray": "rllib",
    "tessly_rl.rllib": "rllib",
    "pyspiel": "openspiel",
    "open_spiel": "openspiel",
    "tessly_rl.openspiel": "openspiel",
}
MARKERS = ("rllib", "sb3", "openspiel", "torch")
PROBE = {"torch": "torch", "sb3": "sb3_contrib", "rllib": "ray.rllib", "openspiel": "pyspiel"}


@dataclass(frozen=True)
class Run:
    """How a block differs from the page when tested: text replaced (each `old` must be in
    the block), or not run at all for the reason given."""

    replace: dict[str, str] = field(default_factory=dict)
    skip: str = ""


BLOCKS = {
    "docs/environments.md: Gymnasium and MaskablePPO: 1": Run({"total_timesteps=5_000": "total_timesteps=512"}),
    "docs/environments.md: Tianshou: 1": Run(skip="Tianshou is in no extra, so no suite's environment has it"),
    "docs/environments.md: Batched stepping: VectorEnv, self-play and Stable-Baselines3: 5": Run(
        {"total_timesteps=10_000": "total_timesteps=256"}
    ),
    "docs/environments.md: RLlib: 1": Run(
        {
            'ppo_config(env_runners=4, opponents="greedy")': 'ppo_config(env_runners=1, opponents="greedy", '
            "train_batch_size=128, minibatch_size=64, num_epochs=1)",
            "range(1, 11)": "range(1, 2)",
        }
    ),
}

# Command lines of shell blocks that are not run, by their start.
COMMANDS_NOT_RUN = {
    "tessly-rl play": "serves a page until stopped: tests/python/test_play_server.py and the browser suite test it",
    "tessly-rl train": "trains for an hour: tests/python/test_train.py trains through the same command for seconds",
    "tessly-rl arena --run": "rates a finished training run: tests/python/test_train_rating.py rates one through it",
}


@dataclass(frozen=True)
class Script:
    """A script's small arguments, and what to check after it ran (given its directory and output)."""

    args: tuple[str, ...] = ()
    check: Callable[[pathlib.Path, str], None] | None = None
    timeout: int = 300


def _rllib_table_and_checkpoint(directory: pathlib.Path, stdout: str) -> None:
    lines = stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("iter"))
    row = lines[header + 2].split()
    assert row[0] == "1" and int(row[1]) >= 64 and 0.0 <= float(row[6]) <= 1.0  # rank against greedy
    assert any((directory / "ckpt").iterdir())


def _rank_value_line(directory: pathlib.Path, stdout: str) -> None:
    value = float(re.search(r"mean final rank value (?:over \d+ evaluation episodes: )?([\d.]+)", stdout).group(1))
    assert 0.0 <= value <= 1.0


SCRIPTS = {
    "vector_env.py": Script(("--num-envs", "16", "--steps", "20"), _rank_value_line),
    "sb3_maskable_ppo.py": Script(("--timesteps", "256", "--num-envs", "4", "--verbose", "0"), _rank_value_line),
    "rllib_selfplay.py": Script(
        (
            *("--iterations", "1", "--env-runners", "1", "--train-batch-size", "64", "--minibatch-size", "32"),
            *("--epochs", "1", "--eval-interval", "1", "--eval-episodes", "1", "--num-cpus", "2"),
            *("--opponents", "2=random", "--checkpoint-dir", "ckpt"),
        ),
        _rllib_table_and_checkpoint,
        timeout=600,
    ),
}
EXAMPLES = sorted(p.name for p in (ROOT / "examples").glob("*.py"))


def imported(code: str) -> set[str]:
    """Every module that `code` imports, anywhere in it, with each of its parents."""
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module)
    return {".".join(name.split(".")[:k]) for name in names for k in range(1, name.count(".") + 2)}


def marker(code: str) -> str | None:
    needs = {NEEDS[name] for name in imported(code) if name in NEEDS}
    return next((m for m in MARKERS if m in needs), None)


def params(items, code_of, skip_of):
    out = []
    for name, item in items:
        marks = []
        if (needed := marker(code_of(item))) is not None:
            marks.append(getattr(pytest.mark, needed))
        if reason := skip_of(name):
            marks.append(pytest.mark.skip(reason=reason))
        out.append(pytest.param(item, id=name, marks=marks))
    return out


PYTHON = blocks("python")


def _commands(code: str) -> list[str]:
    """The `python -m tessly_rl` / `tessly-rl` commands of a shell block, in order: each line
    split at `&&`, comments dropped, installs and other programs left out."""
    found = []
    for line in code.splitlines():
        for part in line.split("#")[0].split("&&"):
            part = part.strip()
            if part.startswith(("python -m tessly_rl", "tessly-rl")):
                found.append(part)
    return found


SHELL = [b for b in blocks("sh") if _commands(b.code)]


def _needs(name: str) -> None:
    if name in PROBE:
        pytest.importorskip(PROBE[name])


def _run_marked(request) -> None:
    for mark in request.node.iter_markers():
        _needs(mark.name)


@pytest.mark.parametrize(
    "block", params(((b.name, b) for b in PYTHON), lambda b: b.code, lambda name: BLOCKS.get(name, Run()).skip)
)
def test_python_block_runs(block, request, tmp_path, monkeypatch):
    _run_marked(request)
    code = block.code
    for old, new in BLOCKS.get(block.name, Run()).replace.items():
        assert old in code, f"{block.name} no longer holds {old!r}"
        code = code.replace(old, new)
    monkeypatch.chdir(tmp_path)
    # Blank lines before the code, so that a traceback names the page's own line numbers.
    compiled = compile("\n" * (block.line - 1) + code, str(ROOT / block.page), "exec")
    try:
        exec(compiled, {"__name__": "__main__"})
    finally:
        if "ray" in imported(code):
            import ray

            ray.shutdown()


def _argv(command: str) -> list[str]:
    words = shlex.split(command)
    words = [sys.executable, *words[1:]] if words[0] == "python" else [_script("tessly-rl"), *words[1:]]
    # A quick run: a tournament is two matches, whatever the page says.
    return [("2" if i and words[i - 1] == "--matches" else w) for i, w in enumerate(words)]


def _script(name: str) -> str:
    return str(pathlib.Path(sys.executable).parent / name)


@pytest.mark.parametrize("block", [pytest.param(b, id=b.name) for b in SHELL])
def test_shell_commands_run(block, tmp_path):
    ran = 0
    for command in _commands(block.code):
        if any(command.startswith(start) for start in COMMANDS_NOT_RUN):
            continue
        result = subprocess.run(_argv(command), cwd=tmp_path, capture_output=True, text=True, timeout=300, check=False)
        assert result.returncode == 0, f"{command}\n{result.stderr[-3000:]}"
        ran += 1
    if not ran:
        pytest.skip("; ".join(r for s, r in COMMANDS_NOT_RUN.items() if s in block.code))


@pytest.mark.parametrize(
    "script",
    params(
        ((name, name) for name in EXAMPLES),
        lambda name: (ROOT / "examples" / name).read_text(encoding="utf-8"),
        lambda name: "",
    ),
)
def test_example_script_runs(script, request, tmp_path):
    _run_marked(request)
    how = SCRIPTS.get(script, Script())
    env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0")
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / script), *how.args],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=how.timeout,
        check=False,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    if how.check is not None:
        how.check(tmp_path, result.stdout)


def test_tables_name_only_what_exists():
    # A stale entry would silently stop testing what it was written for.
    assert set(BLOCKS) <= {b.name for b in PYTHON}
    assert set(SCRIPTS) <= set(EXAMPLES)
    shell = [c for b in blocks("sh") for c in _commands(b.code)]
    assert all(any(c.startswith(start) for c in shell) for start in COMMANDS_NOT_RUN)
