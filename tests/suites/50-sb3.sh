# The tests that need torch: Stable-Baselines3 / sb3-contrib on the environments, in a
# Python 3.11 venv with the CPU build of torch and the package's sb3 extra (torch==2.13.0
# is the CPU build on this kind of machine; installed first, it keeps the extra from
# pulling a CUDA torch of several GB).
# Runs the files tests/python/test_sb3*.py; elsewhere they skip without torch.
# Then the docs' examples marked with the extra (tests/python/test_examples.py).
# bound: 1200
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py311=$(find_python311)
echo "== SB3 tests (3.11 with torch: $py311)"
venv_py=$(prepare_torch_venv "$py311" venv-3.11-torch "$TORCH_VENV_EXTRAS")
run_pytest 600 "SB3 tests" "$venv_py" tests/python/test_sb3*.py
echo "== the docs' examples that need Stable-Baselines3"
run_pytest 600 "SB3 examples" "$venv_py" tests/python/test_examples.py -m sb3
