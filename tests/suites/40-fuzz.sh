# The libFuzzer target for restoring saved games (tests/fuzz), under ASan and UBSan, for a
# bounded time: FUZZ_SECONDS, 60 by default. It starts from the committed seed corpus and
# keeps what it finds in the work directory, so later local runs go on from there.
# bound: 900
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_need clang:clang++ cmake:cmake
clang_major=$(clang++ -dumpversion | cut -d. -f1)
apt_need "libclang-rt-$clang_major-dev:$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

build="$work/fuzz"
CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSLY_BUILD_FUZZERS=ON -DTESSLY_SANITIZE=address -DTESSLY_WERROR=ON >/dev/null
bounded 600 "fuzzer build" cmake --build "$build" --parallel --target restore_fuzzer

corpus="$work/fuzz-corpus/restore"
mkdir -p "$corpus"
echo "== restore fuzzer for ${FUZZ_SECONDS:-60} s"
# Crash inputs land in the work directory, named crash-<hash>: run the fuzzer on one to
# see it fail again.
(cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    bounded $((${FUZZ_SECONDS:-60} + 120)) "restore fuzzer" "$build/restore_fuzzer" "$corpus" "$root/tests/fuzz/corpus/restore" \
    -max_total_time="${FUZZ_SECONDS:-60}" -max_len=300 -print_final_stats=1 2>&1 | grep -Ev '^(#[0-9]+|"|###### )')
