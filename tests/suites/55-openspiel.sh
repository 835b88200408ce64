# The OpenSpiel tests: the game registered with pyspiel, random playouts against the native
# game, OpenSpiel's own random-simulation checks and its MCTSBot, in a Python 3.11 venv with
# the package's openspiel extra (open_spiel's wheels include 3.11).
# Runs the files tests/python/test_openspiel*.py; elsewhere they skip without pyspiel.
# Then the docs' examples marked with the extra (tests/python/test_examples.py).
# bound: 900
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py311=$(find_python311)
echo "== OpenSpiel tests (3.11: $py311)"
venv_py=$(prepare_venv "$py311" venv-3.11-openspiel "test,openspiel")
run_pytest 600 "OpenSpiel tests" "$venv_py" tests/python/test_openspiel*.py
echo "== the docs' examples that need OpenSpiel"
run_pytest 600 "OpenSpiel examples" "$venv_py" tests/python/test_examples.py -m openspiel
