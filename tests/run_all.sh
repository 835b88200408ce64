#!/usr/bin/env bash
# Installs what the tests need and runs every suite: each script in tests/suites/ (the
# engine's C++ tests with GCC and Clang, the Python tests on 3.13 and the default python3,
# and the further suites beside them), a few at once. Every package comes from the lock
# (tests/lock/constraints.txt), the package's wheel is built once per interpreter and shared,
# and each suite runs under the time bound of its "# bound: SECONDS" line (1200 s without
# one), past which it is stopped and fails with its name and how long it ran. A failing suite
# does not stop the others; each suite's output is printed whole when it ends, and at the end
# a table gives each suite's result and time; the exit status is non-zero if any failed.
#   bash tests/run_all.sh            every suite
#   bash tests/run_all.sh cpp python only the suites whose names contain one of the words
#   TESSLY_JOBS=1 bash tests/run_all.sh   one suite at a time (default: 2, or 4 from 8 cores)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TESSLY_ROOT=$root
export TESSLY_WORK_DIR=${TESSLY_WORK_DIR:-$root/build}
# The suites of one run share what they build (the package's wheels) under this id.
export TESSLY_RUN_ID="$$-$(date +%s%N)"
logs="$TESSLY_WORK_DIR/logs"
mkdir -p "$logs"

if [ -n "${TESSLY_JOBS:-}" ]; then
    jobs=$TESSLY_JOBS
elif [ "$(nproc)" -ge 8 ]; then
    jobs=4
else
    jobs=2
fi

selected() {
    [ $# -eq 1 ] && return 0
    local name=$1 word
    shift
    for word in "$@"; do [[ $name == *"$word"* ]] && return 0; done
    return 1
}

# bound_of SUITE: the seconds of its "# bound: N" line.
bound_of() {
    local line
    line=$(grep -m1 -E '^# bound: [0-9]+$' "$1") || {
        echo 1200
        return
    }
    echo "${line#\# bound: }"
}

# run_suite NAME SCRIPT BOUND: runs one suite, in a session of its own, into its log and
# writes "STATUS SECONDS" to its result file (status 124 when it ran over its bound). Past its
# bound every process of that session is stopped, so nothing the suite started (a step's
# own timeout and what runs under it included) outlives it.
run_suite() {
    local name=$1 script=$2 bound=$3 start=$SECONDS status=0 pid watchdog
    rm -f "$logs/$name.over" "$logs/$name.sid"
    # After setsid, the suite's shell leads its session: its pid is the session's id.
    setsid bash -c 'echo $$ >"$1"; exec bash "$2"' run_suite "$logs/$name.sid" "$script" \
        >"$logs/$name.log" 2>&1 </dev/null &
    pid=$!
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep "$bound" &
        nap=$!
        wait "$nap"
        sid=$(cat "$logs/$name.sid" 2>/dev/null) && [ -n "$sid" ] || exit 0
        touch "$logs/$name.over"
        # Without a preloaded library: a sanitizer's runtime makes pkill hang.
        env -u LD_PRELOAD pkill -TERM -s "$sid"
        sleep 30 &
        nap=$!
        wait "$nap"
        env -u LD_PRELOAD pkill -KILL -s "$sid"
    ) >/dev/null 2>&1 &
    watchdog=$!
    wait "$pid" || status=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    if [ -e "$logs/$name.over" ]; then
        status=124
        echo "=== suite $name ran over its bound of $bound s: stopped after $((SECONDS - start)) s" >>"$logs/$name.log"
    fi
    echo "$status $((SECONDS - start))" >"$logs/$name.result"
}

names=() scripts=() bounds=()
for suite in "$root"/tests/suites/[0-9]*.sh; do
    name=$(basename "$suite" .sh)
    selected "$name" "$@" || continue
    names+=("$name") scripts+=("$suite") bounds+=("$(bound_of "$suite")")
done
if [ ${#names[@]} -eq 0 ]; then
    echo "=== no suite matches: $*" >&2
    exit 2
fi

# The suites with the longest bounds start first, so the last to start are short ones.
mapfile -t order < <(for i in "${!names[@]}"; do echo "${bounds[$i]} $i"; done | sort -k1,1nr -k2,2n | cut -d' ' -f2)

declare -A running=()
report() {
    local pid=$1 i=${running[$1]} status seconds
    unset "running[$pid]"
    read -r status seconds <"$logs/${names[$i]}.result"
    echo "=== suite ${names[$i]}"
    cat "$logs/${names[$i]}.log"
    if [ "$status" -eq 0 ]; then
        results[$i]=passed
    elif [ "$status" -eq 124 ]; then
        results[$i]="TIMED OUT (${bounds[$i]} s)"
    else
        results[$i]="FAILED (status $status)"
    fi
    times[$i]=$seconds
    echo "=== suite ${names[$i]} ${results[$i]} in $seconds s"
}

results=() times=()
total=$SECONDS
echo "=== running ${#names[@]} suites, $jobs at a time; each suite's output follows when it ends"
for i in "${order[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do
        wait -n -p done_pid "${!running[@]}"
        report "$done_pid"
    done
    rm -f "$logs/${names[$i]}.result"
    run_suite "${names[$i]}" "${scripts[$i]}" "${bounds[$i]}" &
    running[$!]=$i
    echo "=== suite ${names[$i]} started (bound ${bounds[$i]} s)"
done
while [ ${#running[@]} -gt 0 ]; do
    wait -n -p done_pid "${!running[@]}"
    report "$done_pid"
done

failed=0
echo
printf '%-12s  %-18s  %6s\n' suite result seconds
for i in "${!names[@]}"; do
    printf '%-12s  %-18s  %6s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
    [ "${results[$i]}" = passed ] || failed=$((failed + 1))
done
if [ "$failed" -gt 0 ]; then
    echo "=== $failed of ${#names[@]} selected suites failed, in $((SECONDS - total)) s"
    exit 1
fi
echo "=== all ${#names[@]} selected suites passed in $((SECONDS - total)) s"
