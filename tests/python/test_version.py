"""The package's one version number, set in pyproject.toml."""

import pathlib
import tomllib

import tessly_rl

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_one_in_pyproject():
    with PYPROJECT.open("rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert tessly_rl.__version__ == version
