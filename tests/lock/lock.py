"""The test suites' lock file: every package that a suite installs, pinned per interpreter.

    python tests/lock/lock.py check [CONSTRAINTS]
        run with a virtual environment's python: fails, listing them, when the environment
        holds a distribution that the lock does not pin, or pins at another version.
    python tests/lock/lock.py merge 3.11=FREEZE 3.12=FREEZE ... > constraints.txt
        writes the lock from one `pip list --format=freeze` per interpreter (update.sh
        beside this file makes them).

A package that every interpreter resolved to the same version gets one line; one that
differs, or that only some interpreters install, gets a line per version with a
python_version marker. The standard library only, plus the `packaging` that pip vendors,
so the check runs in any environment that has pip.
"""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from importlib import metadata
from pathlib import Path

LOCK = Path(__file__).with_name("constraints.txt")

# The package under test is built from the tree, never pinned.
PROJECT = "tessly-rl"

HEADER = """\
# The one lock file of the test suites: every package that a suite installs, at the version
# it was last resolved to, per interpreter. tests/suites/common.sh hands it to every pip call
# (PIP_CONSTRAINT) and checks each environment against it after installing
# (tests/lock/lock.py check). Regenerate on purpose with `bash tests/lock/update.sh`.
"""


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _markers():  # type: ignore[no-untyped-def]
    try:
        from packaging.markers import Marker
    except ImportError:
        from pip._vendor.packaging.markers import Marker
    return Marker


def read_lock(text: str, environment: dict[str, str] | None = None) -> dict[str, str]:
    """The pins that apply in this interpreter (or the given marker environment):
    canonical name -> version."""
    Marker = _markers()
    pins: dict[str, str] = {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        requirement, _, marker = line.partition(";")
        match = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*(\S+)", requirement.strip())
        if match is None:
            raise ValueError(f"line {number}: not NAME==VERSION: {raw!r}")
        if marker.strip() and not Marker(marker.strip()).evaluate(environment):
            continue
        name = canonical(match.group(1))
        if name in pins:
            raise ValueError(f"line {number}: {match.group(1)} is pinned twice for this interpreter")
        pins[name] = match.group(2)
    return pins


def strays(pins: dict[str, str], installed: dict[str, str]) -> list[str]:
    """What is installed outside the lock, one line each."""
    found = []
    for name, version in sorted(installed.items()):
        if name == PROJECT:
            continue
        if name not in pins:
            found.append(f"{name}=={version} is not in the lock")
        elif pins[name] != version:
            found.append(f"{name}=={version} where the lock pins {pins[name]}")
    return found


def installed_here() -> dict[str, str]:
    found = {}
    for dist in metadata.distributions():
        name = dist.metadata["Name"]
        if name:
            found[canonical(name)] = dist.version
    return found


def merge(freezes: dict[str, str]) -> str:
    versions: dict[str, dict[str, str]] = defaultdict(dict)
    spelling: dict[str, str] = {}
    for python, text in freezes.items():
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, version = line.partition("==")
            if not version:
                raise ValueError(f"{python}: not NAME==VERSION: {line!r}")
            if canonical(name) == PROJECT:
                continue
            versions[canonical(name)][python] = version
            spelling.setdefault(canonical(name), name)
    pythons = list(freezes)
    lines = [HEADER]
    for name in sorted(versions):
        by_version: dict[str, list[str]] = defaultdict(list)
        for python in pythons:
            if python in versions[name]:
                by_version[versions[name][python]].append(python)
        for version, where in by_version.items():
            if len(where) == len(pythons):
                lines.append(f"{spelling[name]}=={version}")
            else:
                marker = " or ".join(f'python_version == "{python}"' for python in where)
                lines.append(f"{spelling[name]}=={version}; {marker}")
    return "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    if argv[:1] == ["check"] and len(argv) <= 2:
        lock = Path(argv[1]) if len(argv) == 2 else LOCK
        found = strays(read_lock(lock.read_text()), installed_here())
        if found:
            print(f"{sys.prefix} holds packages outside {lock}:", file=sys.stderr)
            for line in found:
                print(f"  {line}", file=sys.stderr)
            print("Pin them on purpose: bash tests/lock/update.sh", file=sys.stderr)
            return 1
        return 0
    if argv[:1] == ["merge"] and len(argv) > 1:
        freezes = {}
        for item in argv[1:]:
            python, _, path = item.partition("=")
            freezes[python] = Path(path).read_text()
        sys.stdout.write(merge(freezes))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
