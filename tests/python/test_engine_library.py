"""The two extension modules share one engine: one library file, one action table."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tessly_rl import _batch, _tessly

# The engine's shared table, as the dynamic symbol table names it.
ACTION_SET_GET = "_ZN6tessly9ActionSet3getEv"


def test_action_table_is_built_once_for_both_modules():
    # A fresh process, so that nothing has built the table yet. Each module linking an engine
    # of its own would build a second table, and _batch would not see _tessly's build.
    code = textwrap.dedent(
        """
        from tessly_rl._batch import GameBatch, _action_table_builds
        from tessly_rl._tessly import PyTessly

        counts = [_action_table_builds()]
        game = PyTessly()
        game.step(0)
        counts.append(_action_table_builds())
        batch = GameBatch(1)
        counts.append(_action_table_builds())
        print(*counts)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "1", "1"]


def dynamic_symbols(path: Path, *which: str) -> set[str]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", *which, str(path)], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}


def native_files() -> list[Path]:
    # The directory of the built modules (in an editable install, not the package's
    # sources), and the one beside it where a repaired wheel keeps the libraries it grafted in.
    package = Path(_tessly.__file__).parent
    places = [package, package.parent / "tessly_rl.libs"]
    return sorted(p for place in places if place.is_dir() for p in place.iterdir() if ".so" in p.name)


@pytest.mark.parametrize("module", [_tessly, _batch], ids=lambda m: m.__name__)
def test_modules_export_only_their_init_and_take_the_engine_from_the_library(module):
    path = Path(module.__file__)
    assert dynamic_symbols(path, "--defined-only") == {"PyInit_" + module.__name__.rsplit(".", 1)[1]}
    assert ACTION_SET_GET in dynamic_symbols(path, "--undefined-only")


def test_package_holds_one_engine_and_both_modules_load_it():
    engines = [p for p in native_files() if ACTION_SET_GET in dynamic_symbols(p, "--defined-only")]
    assert len(engines) == 1, engines
    # The very file the process mapped for both modules.
    with open("/proc/self/maps") as maps:
        mapped = {Path(line.split()[-1]) for line in maps if line.rstrip().endswith(".so")}
    assert engines[0].resolve() in {p.resolve() for p in mapped}


# The engine library's build id, after the marker that precedes it in its bytes.
BUILD_ID = re.compile(rb"tessly-engine-build:([A-Za-z0-9._-]+)\0")


def test_modules_refuse_another_builds_engine_library(tmp_path):
    # Another build's library, found first through LD_LIBRARY_PATH: this library with the
    # id in its bytes changed (to one of the same length), all else the same.
    # Beside the modules, or under the name a repaired wheel gave it in tessly_rl.libs.
    libraries = [p for p in native_files() if p.name.startswith("libtessly_game")]
    assert len(libraries) == 1, libraries
    library = libraries[0]
    data = library.read_bytes()
    # One id, though a build may hold it more than once (sanitizer builds keep a copy of
    # some constant strings); replace() below changes every copy.
    ids = BUILD_ID.findall(data)
    assert ids and len(set(ids)) == 1, ids
    ours = ids[0]
    theirs = b"0" * len(ours) if ours != b"0" * len(ours) else b"1" * len(ours)
    (tmp_path / library.name).write_bytes(
        data.replace(b"tessly-engine-build:" + ours, b"tessly-engine-build:" + theirs)
    )
    env = {**os.environ, "LD_LIBRARY_PATH": str(tmp_path)}
    for module in ("_tessly", "_batch"):
        code = f"import importlib; importlib.import_module('tessly_rl.{module}')"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        assert out.returncode != 0
        last = out.stderr.strip().splitlines()[-1]
        assert last.startswith("ImportError: "), out.stderr
        assert ours.decode() in last and theirs.decode() in last, last
    # The same copy with the id left alone loads.
    (tmp_path / library.name).write_bytes(data)
    out = subprocess.run(
        [sys.executable, "-c", "import tessly_rl._batch"], capture_output=True, text=True, timeout=60, env=env
    )
    assert out.returncode == 0, out.stderr
