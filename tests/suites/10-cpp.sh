# The engine's C++ tests (GoogleTest, through ctest) and the benchmarks' build, warnings as
# errors, with GCC and with Clang.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_need libgtest-dev:/usr/include/gtest/gtest.h libbenchmark-dev:/usr/include/benchmark/benchmark.h \
    clang:clang++ g++:g++ cmake:cmake

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

for cxx in g++ clang++; do
    build="$work/cpp-$cxx"
    echo "== C++ tests ($cxx)"
    CXX=$cxx cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DTESSLY_BUILD_TESTS=ON -DTESSLY_BUILD_BENCHMARKS=ON -DTESSLY_WERROR=ON >/dev/null
    cmake --build "$build" --parallel
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
done
