# The leak check (tests/leaks/check_leaks.py) on Python 3.13: every success and error path
# of the extension, repeated, must keep reference counts, allocated blocks and the resident
# set flat.
# bound: 900
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py313=$(find_python313) || { echo "Python 3.13 not found" >&2; exit 1; }
venv_py=$(prepare_venv "$py313" venv-leaks-3.13 gymnasium)
echo "== leak check (3.13)"
bounded 600 "leak check" "$venv_py" "$root/tests/leaks/check_leaks.py"
