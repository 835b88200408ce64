# The leak check (tests/leaks/check_leaks.py) on Python 3.13: every success and error path
# of the extension, repeated, must keep reference counts, allocated blocks and the resident
# set flat.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py313=$(find_python313) || { echo "Python 3.13 not found" >&2; exit 1; }
venv_py=$(make_venv "$py313" venv-leaks-3.13)
"$venv_py" -m pip install -q -C build-dir="$work/leaks-python" -C cmake.define.TESSLY_WERROR=ON "$root[gymnasium]"
echo "== leak check (3.13)"
"$venv_py" "$root/tests/leaks/check_leaks.py"
