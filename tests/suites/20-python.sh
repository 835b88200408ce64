# The Python tests (pytest) on Python 3.13 and on the default python3, each in its own
# virtual environment with the package (built with warnings as errors) and its test extra.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pythons=()
if py313=$(find_python313); then
    pythons+=("$py313")
else
    echo "Python 3.13 not found" >&2
    exit 1
fi
pythons+=("$(command -v python3)")

for py in "${pythons[@]}"; do
    version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    echo "== Python tests ($version: $py)"
    venv_py=$(make_venv "$py" "venv-$version")
    "$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON "$root[test]"
    (cd "$root" && "$venv_py" -m pytest -q -p no:cacheprovider tests/python)
done
