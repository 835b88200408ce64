# The RLlib and Ray tests (tests/python/test_rllib.py, test_train_ray.py) in a Python 3.11 venv of their own
# with the CPU build of torch and the package's rllib extra, so that the other test venvs
# stay light (torch==2.13.0 is the CPU build on this kind of machine; installed first, and
# pinned again beside the extra, it keeps Ray's dependencies from pulling a CUDA torch).
# Elsewhere these tests skip without Ray.
# bound: 1500
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py311=$(find_python311)
echo "== RLlib tests (3.11 with torch and Ray: $py311)"
venv_py=$(prepare_torch_venv "$py311" venv-3.11-rllib "test,rllib")
export RAY_USAGE_STATS_ENABLED=0
run_pytest 900 "RLlib tests" "$venv_py" tests/python/test_rllib.py tests/python/test_train_ray.py
echo "== the docs' examples that need RLlib"
run_pytest 900 "RLlib examples" "$venv_py" tests/python/test_examples.py -m rllib
