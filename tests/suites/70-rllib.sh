# The RLlib and Ray tests (tests/python/test_rllib.py) on the default python3 (3.11) in a
# virtual environment of their own with the "rllib" extra, so that the other test venvs
# stay light. torch goes in first, pinned, so that nothing pulls another build of it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py=$(command -v python3)
version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "== RLlib tests ($version: $py)"
venv_py=$(make_venv "$py" "venv-$version-rllib")
"$venv_py" -m pip install -q torch==2.13.0
"$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON "$root[test,rllib]"
"$venv_py" -c 'import torch; assert torch.__version__.startswith("2.13.0"), torch.__version__'
# Ray's own processes start and stop inside the tests; the whole run is bounded as well.
(cd "$root" && RAY_USAGE_STATS_ENABLED=0 timeout 1200 "$venv_py" -m pytest -q -p no:cacheprovider tests/python/test_rllib.py)
