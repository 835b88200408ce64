# The torch core, the TorchRL route and the trainer: tests/python/test_torch*.py (with
# test_torchrl.py) and test_train*.py in the Python 3.11 venv of the torch suites, with the
# CPU build of torch and the train and torchrl extras.
# bound: 1200
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py311=$(find_python311)
echo "== torch core and trainer tests (3.11 with torch: $py311)"
venv_py=$(prepare_torch_venv "$py311" venv-3.11-torch "$TORCH_VENV_EXTRAS")
run_pytest 600 "torch and trainer tests" "$venv_py" tests/python/test_torch*.py tests/python/test_train*.py
echo "== the docs' examples that need torch"
run_pytest 600 "torch examples" "$venv_py" tests/python/test_examples.py -m torch
