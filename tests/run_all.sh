#!/usr/bin/env bash
# Installs what the tests need and runs every suite: each script in tests/suites/, in name
# order (the engine's C++ tests with GCC and Clang, the Python tests on 3.13 and the default
# python3, and the further suites beside them). Exits non-zero on the first failure.
#   bash tests/run_all.sh            every suite
#   bash tests/run_all.sh cpp python only the suites whose names contain one of the words
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TESSLY_ROOT=$root
export TESSLY_WORK_DIR=${TESSLY_WORK_DIR:-$root/build}

selected() {
    [ $# -eq 1 ] && return 0
    local name=$1 word
    shift
    for word in "$@"; do [[ $name == *"$word"* ]] && return 0; done
    return 1
}

total=$SECONDS
for suite in "$root"/tests/suites/[0-9]*.sh; do
    name=$(basename "$suite" .sh)
    selected "$name" "$@" || continue
    echo "=== suite $name"
    start=$SECONDS
    bash "$suite"
    echo "=== suite $name passed in $((SECONDS - start)) s"
done
echo "=== all selected suites passed in $((SECONDS - total)) s"
