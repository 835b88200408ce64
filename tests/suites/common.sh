# Shared by the suite scripts: paths, the lock, time bounds, system packages, the package's
# wheels and per-interpreter virtual environments. Sourced, never run on its own.
root=${TESSLY_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
work=${TESSLY_WORK_DIR:-$root/build}
mkdir -p "$work"
# The suites run from the tree's root, where their test paths and globs are written from.
cd "$root"

# Every pip call installs from the one lock file; each environment is checked against it
# once its installs are done (check_lock).
lock="$root/tests/lock/constraints.txt"
export PIP_CONSTRAINT=$lock
export PIP_DISABLE_PIP_VERSION_CHECK=1

# bounded SECONDS LABEL COMMAND...: runs the command, stopping it (and what it started) once
# it has run SECONDS; then says which step ran over and for how long, and returns 124. Its
# standard error leaves out pip's warnings for the index folders that this machine's pip
# configuration names but that are not there.
bounded() {
    local limit=$1 label=$2 start=$SECONDS status=0
    shift 2
    timeout --kill-after=20 "$limit" "$@" 2> >(grep --line-buffered -v \
        "^WARNING: Location 'file://.*' is ignored: it is neither a file nor a directory." >&2) || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "=== step '$label' ran over its bound of $limit s: stopped after $((SECONDS - start)) s" >&2
        return 124
    fi
    return "$status"
}

# run_pytest SECONDS LABEL PYTHON ARG...: pytest from the tree's root under a bound.
run_pytest() {
    local limit=$1 label=$2 py=$3
    shift 3
    (cd "$root" && bounded "$limit" "$label" "$py" -m pytest -q -p no:cacheprovider "$@")
}

# apt_need PACKAGE:PROBE ... installs each Debian package whose probe fails; a probe is a
# path that must exist or a command that must be on PATH. Suites running at once take turns
# (a lock in the work directory); while another process holds apt's own lock (an unattended
# upgrade, another run), it waits up to 5 minutes for it.
apt_need() {
    (
        flock -w 900 9 || { echo "apt_need: waited 900 s for $work/apt.lock" >&2; exit 1; }
        _apt_need "$@"
    ) 9>"$work/apt.lock"
}

_apt_need() {
    local need=() item package probe
    for item in "$@"; do
        package=${item%%:*}
        probe=${item#*:}
        if [[ $probe == /* ]]; then
            [ -e "$probe" ] || need+=("$package")
        else
            command -v "$probe" >/dev/null || need+=("$package")
        fi
    done
    [ ${#need[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    local wait=(-o DPkg::Lock::Timeout=300)
    $sudo apt-get "${wait[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait[@]}" install -y -qq "${need[@]}" >/dev/null
}

# The interpreter itself, for a python of a venv: the one the venv was made from.
_BASE_PYTHON='import sys; print(sys.executable if sys.prefix == sys.base_prefix else sys._base_executable)'

# A python3.13 on PATH may be a pyenv shim that refuses to run, so each candidate is tried;
# one of an active venv counts as the interpreter that the venv was made from.
find_python313() {
    local candidate
    for candidate in "$(command -v python3.13 || true)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            "$candidate" -c "$_BASE_PYTHON"
            return
        fi
    done
    return 1
}

# The machine's default python3, whichever virtual environment is active: the first
# python3 on PATH outside a venv (a directory beside a pyvenv.cfg) that runs, as the path
# of the interpreter itself (not of a pyenv shim, nor of a venv the shim points into).
default_python3() {
    local dir
    local IFS=:
    for dir in $PATH; do
        [ -n "$dir" ] && [ -x "$dir/python3" ] && [ ! -e "$dir/../pyvenv.cfg" ] || continue
        "$dir/python3" -c "$_BASE_PYTHON" 2>/dev/null && return
    done
    return 1
}

# A Python 3.11 for the torch suites (the CPU build of torch 2.13.0 here is for 3.11): the
# default python3 if it is one, else the first 3.11 found. Fails with a message otherwise.
find_python311() {
    local candidate
    for candidate in "$(default_python3 || true)" "$(command -v python3.11 || true)" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3.11; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    echo "Python 3.11 not found (the CPU build of torch 2.13.0 here is for 3.11)" >&2
    return 1
}

# make_venv PYTHON NAME: creates (once) $work/NAME with the lock's pip (and setuptools
# where the interpreter seeds it) and prints its interpreter. Suites that share a venv take
# turns through with_venv_lock.
make_venv() {
    local py=$1 venv="$work/$2"
    [ -x "$venv/bin/python" ] || "$py" -m venv "$venv" >&2 || return 1
    local seeded=(pip)
    "$venv/bin/python" -c 'import setuptools' 2>/dev/null && seeded+=(setuptools)
    bounded 600 "pip in $2" "$venv/bin/python" -m pip install -q "${seeded[@]}" >&2 || return 1
    echo "$venv/bin/python"
}

# with_venv_lock NAME COMMAND...: runs the command while holding the venv's lock, so that
# two suites running at once never install into one venv together.
with_venv_lock() {
    local name=$1
    shift
    (
        flock -w 1800 9 || { echo "waited 1800 s for the lock of $name" >&2; exit 1; }
        "$@"
    ) 9>"$work/$name.lock"
}

# check_lock PYTHON: fails, naming them, when the environment holds a package outside the lock.
check_lock() {
    "$1" "$root/tests/lock/lock.py" check "$lock"
}

# python_version PYTHON: "3.13" and the like.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# package_wheel PYTHON [VARIANT]: the path of the package's wheel for that interpreter, built
# from the tree with warnings as errors once per run of tests/run_all.sh (TESSLY_RUN_ID) and
# reused by every suite of the run; a suite run on its own builds it again, incrementally.
# VARIANT "asan" builds it under AddressSanitizer and UndefinedBehaviorSanitizer.
package_wheel() {
    local py=$1 variant=${2:-release} version
    version=$(python_version "$py") || return 1
    local name="$version-$variant" dir="$work/wheels/$version-$variant"
    local options=(-C cmake.define.TESSLY_WERROR=ON -C build-dir="$work/wheel-build-$name")
    [ "$variant" = asan ] && options+=(-C cmake.build-type=RelWithDebInfo -C cmake.define.TESSLY_SANITIZE=address)
    (
        flock -w 1800 9 || { echo "waited 1800 s for the wheel build $name" >&2; exit 1; }
        if [ -n "${TESSLY_RUN_ID:-}" ] && [ "$(cat "$dir.stamp" 2>/dev/null)" = "$TESSLY_RUN_ID" ] &&
            compgen -G "$dir/*.whl" >/dev/null; then
            exit 0
        fi
        local build_py
        build_py=$(with_venv_lock "venv-build-$version" _build_venv "$py" "venv-build-$version") || exit 1
        rm -rf "$dir"
        echo "== building the package's wheel ($name)" >&2
        (cd "$root" && bounded 900 "wheel $name" "$build_py" -m pip wheel -q --no-deps --no-build-isolation \
            -w "$dir" "${options[@]}" .) >"$work/wheel-$name.log" 2>&1 || {
            tail -40 "$work/wheel-$name.log" >&2
            exit 1
        }
        echo "${TESSLY_RUN_ID:-}" >"$dir.stamp"
    ) 9>"$work/wheel-$name.lock" || return 1
    ls "$dir"/*.whl
}

# The build backend from the lock, and no isolated build environment of pip's own, so that
# nothing unpinned is fetched and the build directory is reused.
_build_venv() {
    local build_py
    build_py=$(make_venv "$1" "$2") || return 1
    bounded 600 "build backend" "$build_py" -m pip install -q scikit-build-core >&2 || return 1
    check_lock "$build_py" >&2 || return 1
    echo "$build_py"
}

# install_package PYTHON EXTRAS [VARIANT] [REQUIREMENT...]: installs the run's wheel of the
# package with the given extras (and further requirements), all from the lock, into the venv
# of PYTHON, and checks the venv against the lock.
install_package() {
    local venv_py=$1 extras=$2 variant=${3:-release} wheel
    shift 3 || shift $#
    wheel=$(package_wheel "$venv_py" "$variant") || return 1
    # Every build has the same version number, so an earlier one in a reused venv would
    # count as installed: it goes first, and the wheel is installed once.
    if "$venv_py" -c 'import importlib.metadata as m; m.distribution("tessly-rl")' 2>/dev/null; then
        bounded 300 "uninstall from $venv_py" "$venv_py" -m pip uninstall -q -y tessly-rl || return 1
    fi
    bounded 1200 "install into $venv_py" "$venv_py" -m pip install -q "$wheel${extras:+[$extras]}" "$@" || return 1
    check_lock "$venv_py"
}

# prepared_already NAME WHAT...: whether this run of tests/run_all.sh has already prepared
# the venv NAME with the same arguments, so that a second suite on it (the SB3 and torch
# suites share one) neither waits for nor disturbs installs while the first one's tests
# run; marks it prepared otherwise, once the caller has succeeded (mark_prepared).
prepared_already() {
    local name=$1
    shift
    [ -n "${TESSLY_RUN_ID:-}" ] && [ "$(cat "$work/$name.prepared" 2>/dev/null)" = "$TESSLY_RUN_ID $*" ] &&
        [ -x "$work/$name/bin/python" ]
}

mark_prepared() {
    local name=$1
    shift
    echo "${TESSLY_RUN_ID:-} $*" >"$work/$name.prepared"
}

# prepare_venv PYTHON NAME EXTRAS [VARIANT] [REQUIREMENT...]: make_venv and install_package
# under the venv's lock, once per run; prints the venv's interpreter.
prepare_venv() {
    local py=$1 name=$2
    shift 2
    with_venv_lock "$name" _prepare_venv "$py" "$name" "$@"
}

_prepare_venv() {
    local venv_py
    if ! prepared_already "$2" "${@:3}"; then
        venv_py=$(make_venv "$1" "$2") || return 1
        install_package "$venv_py" "$3" "${4:-release}" "${@:5}" >&2 || return 1
        mark_prepared "$2" "${@:3}"
    fi
    echo "$work/$2/bin/python"
}

# The extras of the venv that the torch suites share (SB3, the torch core and trainer,
# TorchRL): the same in every suite, so that the first to run prepares it for all.
TORCH_VENV_EXTRAS="test,sb3,train,torchrl"

# prepare_torch_venv PYTHON NAME EXTRAS: a venv with the CPU build of torch (the lock's
# torch==2.13.0, installed first from this machine's disk so that nothing the extras bring
# can replace it) and the package with the given extras, once per run; prints its
# interpreter.
prepare_torch_venv() {
    with_venv_lock "$2" _prepare_torch_venv "$@"
}

_prepare_torch_venv() {
    local venv_py
    if ! prepared_already "$2" torch "$3"; then
        venv_py=$(make_venv "$1" "$2") || return 1
        bounded 1200 "torch in $2" "$venv_py" -m pip install -q torch >&2 || return 1
        install_package "$venv_py" "$3" release >&2 || return 1
        "$venv_py" -c 'import torch; assert torch.version.cuda is None, "a CUDA build of torch: " + torch.__version__' >&2 ||
            return 1
        mark_prepared "$2" torch "$3"
    fi
    echo "$work/$2/bin/python"
}
