#!/usr/bin/env bash
# Installs what the tests need and runs every suite: each script in tests/suites/, in name
# order (the engine's C++ tests with GCC and Clang, the Python tests on 3.13 and the default
# python3, and the further suites beside them). A failing suite does not stop the others;
# at the end a table gives each suite's result and time, and the exit status is non-zero
# if any failed.
#   bash tests/run_all.sh            every suite
#   bash tests/run_all.sh cpp python only the suites whose names contain one of the words
set -uo pipefail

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

names=() results=() times=()
failed=0
total=$SECONDS
for suite in "$root"/tests/suites/[0-9]*.sh; do
    name=$(basename "$suite" .sh)
    selected "$name" "$@" || continue
    echo "=== suite $name"
    start=$SECONDS
    if bash "$suite"; then
        result=passed
    else
        result="FAILED (status $?)"
        failed=$((failed + 1))
    fi
    names+=("$name") results+=("$result") times+=("$((SECONDS - start))")
    echo "=== suite $name $result in $((SECONDS - start)) s"
done

if [ ${#names[@]} -eq 0 ]; then
    echo "=== no suite matches: $*" >&2
    exit 2
fi
echo
printf '%-12s  %-18s  %6s\n' suite result seconds
for i in "${!names[@]}"; do
    printf '%-12s  %-18s  %6s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
done
if [ "$failed" -gt 0 ]; then
    echo "=== $failed of ${#names[@]} selected suites failed, in $((SECONDS - total)) s"
    exit 1
fi
echo "=== all ${#names[@]} selected suites passed in $((SECONDS - total)) s"
