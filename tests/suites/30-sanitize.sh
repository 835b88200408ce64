# The engine's C++ tests and the Python tests (3.13) under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the batch worker pool's C++ tests under ThreadSanitizer
# when the engine has one. GCC builds everything, so the extension and the preloaded
# runtime come from the same compiler.
# bound: 1500
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_need libgtest-dev:/usr/include/gtest/gtest.h g++:g++ cmake:cmake

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# sanitized_cpp_tests KIND [TEST-REGEX]: the C++ tests built with TESSLY_SANITIZE=KIND.
sanitized_cpp_tests() {
    local kind=$1 filter=${2:-} build="$work/$1-cpp"
    echo "== C++ tests ($kind sanitizer${filter:+, tests matching $filter})"
    CXX=g++ cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTESSLY_BUILD_TESTS=ON -DTESSLY_WERROR=ON -DTESSLY_SANITIZE="$kind" >/dev/null
    bounded 900 "C++ build ($kind sanitizer)" cmake --build "$build" --parallel
    bounded 600 "C++ tests ($kind sanitizer)" \
        ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 300 ${filter:+-R "$filter"}
}

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitized_cpp_tests address

if py313=$(find_python313); then
    echo "== Python tests (3.13, extension under ASan and UBSan)"
    venv_py=$(prepare_venv "$py313" venv-asan-3.13 test asan)
    # The interpreter itself is not instrumented: the runtime is preloaded for the extension,
    # leak reports are off (the interpreter keeps its objects at exit), and objects come from
    # malloc so that the sanitizer sees every Python allocation too. The C++ runtime is
    # preloaded as well: the interpreter doesn't link it, and without it the sanitizer's
    # hook on C++ throws finds nothing to call and aborts at the first exception an
    # extension throws (the batch's refused threads, in tests/python/test_batch_system.py).
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
    (cd "$root" && bounded 1200 "Python tests under ASan" \
        env LD_PRELOAD="$preload" PYTHONMALLOC=malloc "$venv_py" -m pytest -q -p no:cacheprovider tests/python)
else
    echo "Python 3.13 not found" >&2
    exit 1
fi

# The batch worker pool and the root-parallel search run threads of their own; their tests
# run under ThreadSanitizer.
if compgen -G "$root/src/game/batch*" >/dev/null; then
    unset ASAN_OPTIONS
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    sanitized_cpp_tests thread '^(Batch|WorkerPool|Policies|ObservationWriter|Mcts)\.'
fi
