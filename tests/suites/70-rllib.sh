# The RLlib and Ray tests (tests/python/test_rllib.py) on Python 3.11 in a virtual
# environment of their own with the "rllib" extra, so that the other test venvs stay light.
# torch goes in first, pinned (2.13.0 is the CPU build for 3.11 here), so that nothing
# pulls another build of it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The default python3 where it is 3.11, else a python3.11 on PATH or from pyenv.
py=""
for candidate in "$(command -v python3 || true)" "$(command -v python3.11 || true)" \
    "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3.11; do
    if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
        py=$candidate
        break
    fi
done
[ -n "$py" ] || { echo "Python 3.11 not found: the rllib extra pins torch 2.13.0 for it" >&2; exit 1; }
version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "== RLlib tests ($version: $py)"
venv_py=$(make_venv "$py" "venv-$version-rllib")
"$venv_py" -m pip install -q torch==2.13.0
"$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON "$root[test,rllib]"
"$venv_py" -c 'import torch; assert torch.__version__.startswith("2.13.0"), torch.__version__'
# Ray's own processes start and stop inside the tests; the whole run is bounded as well.
(cd "$root" && RAY_USAGE_STATS_ENABLED=0 timeout 1200 "$venv_py" -m pytest -q -p no:cacheprovider tests/python/test_rllib.py)
