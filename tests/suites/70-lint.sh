# Lint, format and types: ruff (lint and format check), clang-format (check), mypy on the
# package, mypy's stubtest of the extension modules' stubs against the built modules, and
# Debian's eslint on the viewer's scripts. The Python tool versions are those of
# .pre-commit-config.yaml, pinned in the lock.
# bound: 900
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
apt_need eslint:eslint

py313=$(find_python313) || { echo "Python 3.13 not found" >&2; exit 1; }
venv_py=$(prepare_venv "$py313" venv-lint-3.13 all release ruff clang-format mypy)
venv_bin=$(dirname "$venv_py")

cd "$root"
echo "== ruff"
"$venv_bin/ruff" check .
"$venv_bin/ruff" format --check .
echo "== clang-format"
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 "$venv_bin/clang-format" --dry-run --Werror
echo "== mypy"
bounded 300 mypy "$venv_bin/mypy"
echo "== stubtest"
# Run outside the tree, so that the installed package (with its built module) is checked.
(cd "$work" && bounded 300 stubtest "$venv_py" -m mypy.stubtest tessly_rl._tessly tessly_rl._batch)
echo "== eslint"
# Debian's eslint keeps its modules in /usr/share/nodejs, where a node that is not Debian's
# own does not look unless told; the paths are given relative, as this eslint asks.
NODE_PATH=/usr/share/nodejs eslint --no-eslintrc -c tests/lint/eslintrc.json python/tessly_rl/viewer/static/*.js
