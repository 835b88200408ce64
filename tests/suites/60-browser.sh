# The browser tests: the replay viewer and the play page in headless Chromium (Debian's
# chromium and chromium-driver, installed when missing), driven through Selenium, on the
# default python3 with the package and its test extra.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    # The same install the tests were first run with, recommended packages included.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq chromium chromium-driver fonts-liberation >/dev/null
fi

py=$(command -v python3)
version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "== Browser tests ($version: $py, $(chromium --version))"
venv_py=$(make_venv "$py" "venv-$version")
"$venv_py" -m pip install -q -C cmake.define.TESSLY_WERROR=ON "$root[test]" "selenium>=4.10"
(cd "$root" && "$venv_py" -m pytest -q -p no:cacheprovider tests/browser)
