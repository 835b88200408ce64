# Shared by the suite scripts: paths, system packages and per-interpreter virtual
# environments. Sourced, never run on its own.
root=${TESSLY_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
work=${TESSLY_WORK_DIR:-$root/build}
mkdir -p "$work"

# apt_need PACKAGE:PROBE ... installs each Debian package whose probe fails; a probe is a
# path that must exist or a command that must be on PATH. While another process holds apt's
# lock (an unattended upgrade, another run), it waits up to 5 minutes for it.
apt_need() {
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

# make_venv PYTHON NAME: creates (once) $work/NAME with an up-to-date pip and prints its
# interpreter.
make_venv() {
    local py=$1 venv="$work/$2"
    [ -x "$venv/bin/python" ] || "$py" -m venv "$venv" >&2
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    echo "$venv/bin/python"
}

# make_torch_venv PYTHON NAME EXTRAS: a venv with the CPU build of torch (torch==2.13.0 here,
# installed first and pinned again beside the package, so that nothing the extras bring
# can replace it) and the package with the given extras; prints its interpreter.
make_torch_venv() {
    local venv_py
    # Each step returns on failure: errexit does not reach into a command substitution.
    venv_py=$(make_venv "$1" "$2") || return 1
    "$venv_py" -m pip install -q torch==2.13.0 >&2 || return 1
    "$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON torch==2.13.0 "$root[$3]" >&2 || return 1
    "$venv_py" -c 'import torch; assert torch.version.cuda is None, "a CUDA build of torch: " + torch.__version__' >&2 ||
        return 1
    echo "$venv_py"
}
