# The browser tests: the replay viewer and the play page in headless Chromium (Debian's
# chromium and chromium-driver, installed when missing), driven through Selenium, on the
# default python3 with the package and its test extra.
# bound: 1200
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_need chromium:chromium chromium-driver:chromedriver fonts-liberation:/usr/share/fonts/truetype/liberation

py=$(default_python3)
version=$(python_version "$py")
echo "== Browser tests ($version: $py, $(chromium --version))"
venv_py=$(prepare_venv "$py" "venv-browser-$version" test release selenium)
run_pytest 900 "browser tests" "$venv_py" tests/browser
