# The RLlib and Ray tests (tests/python/test_rllib.py) in a Python 3.11 venv of their own
# with the CPU build of torch and the package's rllib extra, so that the other test venvs
# stay light (torch==2.13.0 is the CPU build on this kind of machine; installed first, and
# pinned again beside the extra, it keeps Ray's dependencies from pulling a CUDA torch).
# Elsewhere these tests skip without Ray.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py311=$(find_python311)

echo "== RLlib tests (3.11 with torch and Ray: $py311)"
venv_py=$(make_venv "$py311" venv-3.11-rllib)
"$venv_py" -m pip install -q torch==2.13.0
"$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON torch==2.13.0 "$root[test,rllib]"
"$venv_py" -c 'import torch; assert torch.version.cuda is None, "a CUDA build of torch: " + torch.__version__'
# Ray's processes start and stop inside the tests; the whole run is bounded as well.
(cd "$root" && RAY_USAGE_STATS_ENABLED=0 timeout 1200 "$venv_py" -m pytest -q -p no:cacheprovider tests/python/test_rllib.py)
