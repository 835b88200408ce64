"""Takes the README's screenshots of the replay viewer and the play page with headless
Chromium: ``python tests/browser/make_screenshots.py docs``."""

from __future__ import annotations

import io
import json
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

from PIL import Image
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

sys.path.insert(0, str(Path(__file__).parent))

from browser import start_chromium  # noqa: E402

from tessly_rl import make_agent, play_match  # noqa: E402
from tessly_rl._files import atomic_file  # noqa: E402
from tessly_rl.record import RecordingGame  # noqa: E402
from tessly_rl.viewer import write_replay_html  # noqa: E402
from tessly_rl.viewer.server import PlayServer  # noqa: E402

SIZE = (1040, 860)


def save(chrome, path: Path) -> None:
    """A screenshot of the window as a small palette PNG."""
    image = Image.open(io.BytesIO(chrome.get_screenshot_as_png())).convert("RGB")
    with atomic_file(path) as file:
        image.quantize(colors=48, method=Image.Quantize.MEDIANCUT).save(file, format="PNG", optimize=True)
    print(f"{path}: {path.stat().st_size // 1024} KiB")


def replay_shot(chrome, out: Path) -> None:
    names = ["greedy", "random", "greedy", "random"]
    game = play_match([make_agent(n, 3 + s) for s, n in enumerate(names)], RecordingGame(agents=names))
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "replay.html"
        write_replay_html(game.record, page, title="Match replay: greedy, random, greedy, random")
        chrome.get(page.as_uri())
        chrome.execute_script(
            "document.getElementById('slider').value = 48;"
            "document.getElementById('slider').dispatchEvent(new Event('input'))"
        )
        save(chrome, out / "replay.png")


def play_shot(chrome, out: Path) -> None:
    server = PlayServer(seat=0, agents=["human", "greedy", "greedy", "greedy"], seed=2)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:

        def post(path, body=None):
            request = urllib.request.Request(
                server.url + path, data=json.dumps(body or {}).encode(), headers={"Content-Type": "application/json"}
            )
            return json.load(urllib.request.urlopen(request))

        state = post("api/games")
        for _ in range(6):  # the person's first moves: the largest piece, farthest out
            move = max(state["legal"], key=lambda p: (len(p["c"]), sum(p["c"][0])))
            state = post(f"api/games/{state['id']}/moves", {"action": move["a"]})
        chrome.get(server.url)
        chrome.execute_script(f"sessionStorage.setItem('tessly-play-game', '{state['id']}'); location.reload()")
        time.sleep(1)
        move = max(state["legal"], key=lambda p: (len(p["c"]), -p["a"]))
        chrome.find_element(By.CSS_SELECTOR, f'#my-tray button[data-piece="{move["p"]}"]').click()
        target = chrome.execute_script("return tesslyPlay.keyOf(arguments[0])", move["a"])
        for key in "n" * 8:
            if chrome.execute_script("return tesslyPlay.currentKey()") == target:
                break
            ActionChains(chrome).send_keys(key).perform()
        row, col = chrome.execute_script("return tesslyPlay.cellFor(arguments[0])", move["a"])
        cell = chrome.find_element(By.CSS_SELECTOR, f'rect.cell[data-row="{row}"][data-col="{col}"]')
        ActionChains(chrome).move_to_element(cell).perform()
        chrome.execute_script("window.scrollTo(0, 0)")
        save(chrome, out / "play.png")
    finally:
        server.shutdown()
        server.server_close()


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "docs")
    out.mkdir(exist_ok=True)
    chrome = start_chromium(size=SIZE)
    try:
        replay_shot(chrome, out)
        play_shot(chrome, out)
    finally:
        chrome.quit()


if __name__ == "__main__":
    main()
