# The Python tests (pytest) on Python 3.13 and on the machine's default python3 (never the
# interpreter of an active virtual environment), each in its own virtual environment with
# the package (built with warnings as errors) and its test extra.
# bound: 1200
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pythons=()
if py313=$(find_python313); then
    pythons+=("$py313")
else
    echo "Python 3.13 not found" >&2
    exit 1
fi
if ! py3=$(default_python3); then
    echo "No default python3 found on PATH" >&2
    exit 1
fi
# The same interpreter twice (a machine whose python3 is 3.13) is tested once.
[ "$(realpath "$py3")" = "$(realpath "$py313")" ] || pythons+=("$py3")

ran=()
for py in "${pythons[@]}"; do
    version=$(python_version "$py")
    echo "== Python tests ($version: $py)"
    venv_py=$(prepare_venv "$py" "venv-$version" test)
    run_pytest 900 "Python tests ($version)" "$venv_py" tests/python
    ran+=("$version ($py)")
done
echo "== Python tests ran on: $(IFS=,; echo "${ran[*]}" | sed 's/,/, /g')"
