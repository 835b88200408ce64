#!/usr/bin/env bash
# Installs what the tests need and runs every suite: the engine's C++ tests (GoogleTest,
# through ctest, built with GCC and with Clang) and the Python tests (pytest) on
# Python 3.13 and on the default python3. Exits non-zero on the first failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${TESSLY_WORK_DIR:-$root/build}
mkdir -p "$work"

# System packages: GoogleTest, Google Benchmark and Clang for the C++ side.
need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v clang++ >/dev/null || need+=(clang)
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# C++: the engine library, its tests and the benchmarks, warnings as errors, both compilers.
for cxx in g++ clang++; do
    build="$work/cpp-$cxx"
    echo "== C++ tests ($cxx)"
    CXX=$cxx cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DTESSLY_BUILD_TESTS=ON -DTESSLY_BUILD_BENCHMARKS=ON -DTESSLY_WERROR=ON >/dev/null
    cmake --build "$build" --parallel
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
done

# Python: each interpreter gets its own virtual environment with the package (built with
# warnings as errors) and its test extra installed from this tree.
# A python3.13 on PATH may be a pyenv shim that refuses to run, so each candidate is tried.
find_python313() {
    local candidate
    for candidate in "$(command -v python3.13 || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    return 1
}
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
    venv="$work/venv-$version"
    echo "== Python tests ($version: $py)"
    [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -C cmake.define.TESSLY_WERROR=ON "$root[test]"
    (cd "$root" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python)
done
