"""Fixtures of the browser tests: they skip unless Selenium and Debian's chromium with
chromium-driver are installed (tests/suites/60-browser.sh installs them)."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from browser import find_chromium, start_chromium  # noqa: E402


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def chrome(downloads):
    pytest.importorskip("selenium")
    if find_chromium() is None:
        pytest.skip("chromium and chromium-driver are not installed")
    driver = start_chromium(downloads)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()
