# Each of the package's extras alone: a fresh venv per extra with the package's wheel and
# that extra (from the lock), then one short use of it (tests/suites/extras_smoke.py), so
# that an extra lacking a dependency of its code fails here, as it would for a user who
# installs only it. The torch, Ray and OpenSpiel extras go on Python 3.11, where the lock's
# torch is the CPU build; the check that it is one is part of their smoke run. pip's cache
# makes the installs after the first one quick.
# bound: 1200
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

py313=$(find_python313)
py311=$(find_python311)
export RAY_USAGE_STATS_ENABLED=0
# One build of the package's wheel for all the extras, when the suite runs on its own too.
export TESSLY_RUN_ID=${TESSLY_RUN_ID:-extras-$$-$(date +%s%N)}

# smoke PYTHON EXTRA: the fresh venv of EXTRA, the package with it, and its smoke run.
smoke() {
    local py=$1 extra=$2 start=$SECONDS venv_py
    rm -rf "$work/venv-extra-$extra"
    venv_py=$(make_venv "$py" "venv-extra-$extra")
    install_package "$venv_py" "$extra" release
    (cd "$work" && PATH="$work/venv-extra-$extra/bin:$PATH" bounded 600 "smoke of $extra" \
        "$venv_py" "$root/tests/suites/extras_smoke.py" "$extra")
    echo "   ($((SECONDS - start)) s)"
}

for extra in pettingzoo gymnasium cli all; do
    echo "== the $extra extra alone ($(python_version "$py313"))"
    smoke "$py313" "$extra"
done
for extra in openspiel train sb3 rllib; do
    echo "== the $extra extra alone ($(python_version "$py311"))"
    smoke "$py311" "$extra"
done
