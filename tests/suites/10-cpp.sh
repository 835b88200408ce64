# The engine's C++ tests (GoogleTest, through ctest) and the benchmarks' build, warnings as
# errors, with GCC and with Clang.
# bound: 900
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
    bounded 600 "C++ build ($cxx)" cmake --build "$build" --parallel
    bounded 300 "C++ tests ($cxx)" ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 120
done
