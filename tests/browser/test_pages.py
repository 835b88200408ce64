"""The replay viewer and the play page in headless Chromium: what the pages show is what
the engine holds, and a scripted person plays a whole match with clicks and keys."""

import io
import json
import threading
import time
import urllib.request

import numpy as np
import pytest

from tessly_rl import PyTessly, facts, make_agent, play_match
from tessly_rl.agents.registry import register, unregister
from tessly_rl.observation import ACTION_SIZE, NUM_PIECES
from tessly_rl.record import Record, RecordingGame
from tessly_rl.render import board_owners
from tessly_rl.viewer import write_replay_html
from tessly_rl.viewer.server import Limits, PlayServer

pytest.importorskip("selenium")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def page_owners(chrome):
    return chrome.execute_script(
        "return Array.from(document.querySelectorAll('rect.cell'), r => Number(r.getAttribute('data-owner')))"
    )


def remaining(game):
    pieces = np.frombuffer(game.observe(0).pieces, dtype=np.uint8).reshape(4, NUM_PIECES)
    return pieces.sum(axis=1).tolist()


def drawn_colours(chrome):
    """The fill of every cell, the stroke of each seat's inner grid lines and the computed
    stroke of the piece outlines, as "rgb(r, g, b)"."""
    return chrome.execute_script(
        "const rgb = (c) => { const s = document.createElement('span'); s.style.color = c; document.body.append(s);"
        " const v = getComputedStyle(s).color; s.remove(); return v; };"
        "return [Array.from(document.querySelectorAll('rect.cell'), r => rgb(r.getAttribute('fill'))),"
        " Array.from(document.querySelectorAll('path.inner'), p => rgb(p.getAttribute('stroke'))),"
        " getComputedStyle(document.querySelector('path.outline')).stroke]"
    )


def css_rgb(rgb):
    return "rgb({}, {}, {})".format(*rgb)


def press(chrome, *keys):
    for key in keys:
        ActionChains(chrome).send_keys(key).perform()


def test_replay_page_shows_the_engine_at_every_step(chrome, tmp_path):
    names = ["greedy", "random", "greedy", "random"]
    game = play_match([make_agent(n, 20 + s) for s, n in enumerate(names)], RecordingGame(agents=names))
    record = Record.from_json(game.record.to_json())
    path = tmp_path / "replay.html"
    write_replay_html(record, path)
    chrome.get(path.as_uri())
    body = chrome.find_element(By.TAG_NAME, "body")
    count = len(record.plies)

    def check(ply):
        assert int(body.get_attribute("data-ply")) == ply
        position = record.replay(ply)
        assert page_owners(chrome) == board_owners(position).reshape(-1).tolist(), ply
        trays = [len(chrome.find_elements(By.CSS_SELECTOR, f'.seat[data-seat="{s}"] .tray .piece')) for s in range(4)]
        assert trays == remaining(position)
        scores = [chrome.find_element(By.CSS_SELECTOR, f'.seat[data-seat="{s}"] .score').text for s in range(4)]
        assert scores == [f"score {v}" for v in position.scores]
        last = record.plies[ply - 1][1] if ply else None
        marks = len(chrome.find_elements(By.CSS_SELECTOR, "circle.last"))
        assert marks == (0 if last is None else int(ACTION_SIZE[last]))

    check(count)
    # Drawn in the engine's colours, as the image pictures are.
    fills, inner, outline = drawn_colours(chrome)
    by_owner = [facts.EMPTY_RGB, *facts.SEAT_RGB]
    assert fills == [css_rgb(by_owner[o + 1]) for o in board_owners(record.replay()).reshape(-1)]
    assert inner == [css_rgb(rgb) for rgb in facts.SEAT_INNER_RGB] and outline == css_rgb(facts.OUTLINE_RGB)
    press(chrome, Keys.HOME)
    check(0)
    press(chrome, *[Keys.ARROW_RIGHT] * 9)
    check(9)
    chrome.find_element(By.ID, "prev").click()
    check(8)
    chrome.find_element(By.ID, "last").click()
    check(count)
    press(chrome, Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT)
    check(count - 3)
    slider = chrome.find_element(By.ID, "slider")
    chrome.execute_script("arguments[0].focus()", slider)
    press(chrome, Keys.ARROW_LEFT)  # the slider itself steps
    check(count - 4)
    chrome.find_element(By.ID, "play").click()
    WebDriverWait(chrome, 20).until(lambda _: int(body.get_attribute("data-ply")) == count)
    WebDriverWait(chrome, 5).until(lambda _: chrome.find_element(By.ID, "play").text == "Play")
    check(count)


@pytest.fixture
def server():
    server = PlayServer(seat=2, agents=["greedy", "greedy", "human", "greedy"], seed=1)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def test_person_plays_a_match_with_clicks_and_keys(chrome, server, downloads):
    chrome.get(server.url)
    play = lambda script, *args: chrome.execute_script(f"return tesslyPlay.{script}", *args)  # noqa: E731
    WebDriverWait(chrome, 20).until(lambda _: play("state()") is not None)
    body = chrome.find_element(By.TAG_NAME, "body")
    state = play("state()")
    assert state["seat"] == 2 and state["toMove"] == 2 and state["plies"] == 2
    turns = 0
    while not state["over"]:
        move = max(state["legal"], key=lambda p: (len(p["c"]), p["a"]))
        chrome.find_element(By.CSS_SELECTOR, f'#my-tray button[data-piece="{move["p"]}"]').click()
        target = play("keyOf(arguments[0])", move["a"])
        # N turns the piece through the orientations that fit, so a few presses reach any.
        fitting = play("fittingKeys(arguments[0])", move["p"])
        assert play("currentKey()") in fitting and target in fitting
        for _ in fitting:
            if play("currentKey()") == target:
                break
            press(chrome, "n" if turns % 2 else "N")
        assert play("currentKey()") == target
        row, col = play("cellFor(arguments[0])", move["a"])
        if turns == 0:
            # A cell where the piece does not fit: the preview says so and a click does nothing.
            cell = chrome.find_element(By.CSS_SELECTOR, 'rect.cell[data-row="10"][data-col="10"]')
            ActionChains(chrome).move_to_element(cell).click().perform()
            assert chrome.find_elements(By.CSS_SELECTOR, "g.preview.illegal")
            time.sleep(0.3)
            assert play("state()")["plies"] == state["plies"]
        cell = chrome.find_element(By.CSS_SELECTOR, f'rect.cell[data-row="{row}"][data-col="{col}"]')
        ActionChains(chrome).move_to_element(cell).perform()
        assert chrome.find_elements(By.CSS_SELECTOR, "g.preview.legal")
        ActionChains(chrome).click().perform()
        before = state["plies"]
        WebDriverWait(chrome, 20).until(lambda _, before=before: int(body.get_attribute("data-plies")) > before)
        state = play("state()")
        assert all(state["owners"][r * 20 + c] == 2 for r, c in move["c"])
        turns += 1
    assert turns >= 5
    assert chrome.find_element(By.ID, "end").is_displayed()
    rows = chrome.find_elements(By.CSS_SELECTOR, "#end-scores tr")
    assert [int(r.find_elements(By.TAG_NAME, "td")[3].text) for r in rows] == state["scores"]
    assert "out of moves" in chrome.find_element(By.CSS_SELECTOR, '.seat[data-seat="0"]').text

    chrome.find_element(By.ID, "download").click()
    deadline = time.monotonic() + 20
    while not (files := list(downloads.glob("tessly-match-*.json"))) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(files) == 1
    record = Record.from_json(files[0].read_bytes())
    assert record.agents == ["greedy", "greedy", "human", "greedy"]
    final = record.replay()
    assert final.is_over and final.scores == state["scores"]
    assert sum(1 for seat, action in record.plies if seat == 2 and action is not None) == turns
    assert json.loads(files[0].read_text())["start"] == PyTessly().to_bytes().hex()


def test_each_tab_plays_its_own_game_and_a_reload_keeps_it(chrome, server):
    chrome.get(server.url)
    first_tab = chrome.current_window_handle
    game_id = lambda: chrome.execute_script("return tesslyPlay.state() && tesslyPlay.state().id")  # noqa: E731
    WebDriverWait(chrome, 20).until(lambda _: game_id())
    first = game_id()
    chrome.switch_to.new_window("tab")
    chrome.get(server.url)
    WebDriverWait(chrome, 20).until(lambda _: game_id())
    second = game_id()
    assert second != first and {first, second} <= set(server.games)
    chrome.refresh()
    WebDriverWait(chrome, 20).until(lambda _: game_id())
    assert game_id() == second
    chrome.close()
    chrome.switch_to.window(first_tab)
    assert game_id() == first


def _post(server, path, body=None):
    request = urllib.request.Request(
        server.url + path, data=json.dumps(body or {}).encode(), headers={"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.load(reply)


def _luminance(rgb):
    """WCAG relative luminance of sRGB colours, shaped (..., 3) uint8."""
    c = np.asarray(rgb, dtype=float) / 255
    c = np.where(c <= 0.03928, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    return c @ np.array([0.2126, 0.7152, 0.0722])


def _contrast(a, b):
    la, lb = _luminance(a), _luminance(b)
    return (np.maximum(la, lb) + 0.05) / (np.minimum(la, lb) + 0.05)


def _cells_in_shot(chrome):
    """Where each board cell lies in a screenshot of the board, found as a person would:
    from the cells' positions on the page, relative to the board."""
    boxes = chrome.execute_script(
        "const b = document.getElementById('board').getBoundingClientRect();"
        "return Array.from(document.querySelectorAll('rect.cell'), r => { const c = r.getBoundingClientRect();"
        " return [Number(r.dataset.row), Number(r.dataset.col), c.left - b.left, c.top - b.top, c.width]; })"
    )
    return {(r, c): (round(x), round(y), round(w)) for r, c, x, y, w in boxes}


def _board_shot(chrome):
    from PIL import Image

    png = chrome.find_element(By.ID, "board").screenshot_as_png
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(np.int16)


def _changed_cells(before, after, cells):
    """The cells whose inside (the grid lines left out) differs between two screenshots."""
    return {
        cell
        for cell, (x, y, w) in cells.items()
        if np.abs(after[y + 2 : y + w - 2, x + 2 : x + w - 2] - before[y + 2 : y + w - 2, x + 2 : x + w - 2]).max() > 24
    }


def test_markers_show_where_the_piece_fits_clearly(chrome, server):
    # A few own moves through the API (smallest pieces first), then on until a piece fits
    # nowhere, so that the tray has both kinds; then the person's view of the position.
    state = _post(server, "api/games")
    for turn in range(16):
        left = {p["p"] for p in state["legal"]}
        held = [piece for piece, held in enumerate(state["remaining"][2]) if held]
        if (turn >= 4 and set(held) - left) or state["over"]:
            break
        move = min(state["legal"], key=lambda p: (len(p["c"]), p["a"]))
        state = _post(server, f"api/games/{state['id']}/moves", {"action": move["a"], "ply": state["plies"]})
    assert not state["over"] and state["toMove"] == 2
    chrome.get(server.url)
    chrome.execute_script(f"sessionStorage.setItem('tessly-play-game', '{state['id']}'); location.reload()")
    play = lambda script, *args: chrome.execute_script(f"return tesslyPlay.{script}", *args)  # noqa: E731
    WebDriverWait(chrome, 20).until(lambda _: (play("state()") or {}).get("id") == state["id"])

    # The tray says which pieces fit somewhere, and shows the others faded.
    fitting_pieces = {p["p"] for p in state["legal"]}
    buttons = chrome.find_elements(By.CSS_SELECTOR, "#my-tray button.piece")
    fits = {int(b.get_attribute("data-piece")): b.get_attribute("data-fits") == "true" for b in buttons}
    assert fits == {piece: piece in fitting_pieces for piece, held in enumerate(state["remaining"][2]) if held}
    assert not all(fits.values())
    for button in buttons:
        opacity = float(button.value_of_css_property("opacity"))
        assert (opacity < 0.5) == (button.get_attribute("data-fits") != "true")

    # The piece with the most placements in one orientation, and the cells a click takes.
    by_key = {}
    for p in state["legal"]:
        by_key.setdefault(play("keyOf(arguments[0])", p["a"]), []).append(p)
    key, moves = max(by_key.items(), key=lambda item: len(item[1]))
    piece = moves[0]["p"]
    chrome.find_element(By.CSS_SELECTOR, f'#my-tray button[data-piece="{piece}"]').click()

    # N visits every orientation that fits, and only those, and comes back round.
    fitting = play("fittingKeys(arguments[0])", piece)
    assert set(fitting) == {k for k, ms in by_key.items() if ms[0]["p"] == piece}
    seen = [play("currentKey()")]
    for _ in fitting:
        press(chrome, "n")
        seen.append(play("currentKey()"))
    assert set(seen) == set(fitting) and seen[0] == seen[-1] and len(set(seen[:-1])) == len(fitting)
    while play("currentKey()") != key:
        press(chrome, "n")

    cells = _cells_in_shot(chrome)
    ActionChains(chrome).move_to_element(chrome.find_element(By.TAG_NAME, "h1")).perform()
    marked = _board_shot(chrome)
    press(chrome, Keys.ESCAPE)
    plain = _board_shot(chrome)
    targets = {tuple(play("cellFor(arguments[0])", m["a"])) for m in moves}
    assert len(targets) >= 2

    # Markers appear on exactly the cells where a click places the piece, each big enough
    # and in enough contrast with the empty cell around it to be seen at a glance.
    assert _changed_cells(plain, marked, cells) == targets
    for cell in targets:
        x, y, w = cells[cell]
        background = plain[y + w // 2, x + 2]
        strong = _contrast(marked[y : y + w, x : x + w], background) >= 3.0
        rows, cols = np.nonzero(strong)
        assert rows.size >= 30, cell
        assert rows.max() - rows.min() + 1 >= 0.4 * w and cols.max() - cols.min() + 1 >= 0.4 * w, cell

    # Under the pointer, a translucent ghost of the piece covers the cells it would take,
    # and the marker shows through it.
    chrome.find_element(By.CSS_SELECTOR, f'#my-tray button[data-piece="{piece}"]').click()
    while play("currentKey()") != key:
        press(chrome, "n")
    move = moves[0]
    anchor = tuple(play("cellFor(arguments[0])", move["a"]))
    x, y, w = cells[anchor]
    ActionChains(chrome).move_to_element(
        chrome.find_element(By.CSS_SELECTOR, f'rect.cell[data-row="{anchor[0]}"][data-col="{anchor[1]}"]')
    ).perform()
    ghost = _board_shot(chrome)
    covered = {tuple(c) for c in move["c"]}
    assert _changed_cells(marked, ghost, cells) == covered
    for cell in covered - targets:
        cx, cy, cw = cells[cell]
        middle = ghost[cy + cw // 2, cx + cw // 2]
        empty = plain[cy + cw // 2, cx + cw // 2]
        assert _contrast(middle, empty) >= 1.2 and np.abs(middle - empty).max() > 24, cell
    assert _contrast(ghost[y + w // 2, x + w // 2], ghost[y + 3, x + 3]) >= 1.5  # the marker through the ghost


def test_replay_page_fits_a_narrow_window(chrome, tmp_path):
    names = ["greedy"] * 4
    game = play_match([make_agent(n, 5 + s) for s, n in enumerate(names)], RecordingGame(agents=names))
    path = tmp_path / "narrow.html"
    write_replay_html(game.record, path)
    metrics = {"width": 420, "height": 800, "deviceScaleFactor": 1, "mobile": False}
    chrome.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    try:
        chrome.get(path.as_uri())
        widths = chrome.execute_script(
            "const d = document.documentElement, b = document.getElementById('board').getBoundingClientRect();"
            "return [d.scrollWidth, d.clientWidth, b.left, b.right];"
        )
        scroll, client, left, right = widths
        assert scroll <= client and left >= 0 and right <= client
    finally:
        chrome.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


class _Unhurried:
    """An agent that thinks for a while (`delay` seconds), then plays as greedy does."""

    def __init__(self, seed=None, delay=0.3):
        self.inner, self.delay = make_agent("greedy", seed), delay

    def __call__(self, observation):
        time.sleep(self.delay)
        return self.inner(observation)


@pytest.fixture
def unhurried_server():
    # The answers come back before the agents have moved: the page has to ask again.
    register("test-unhurried", _Unhurried, replace=True)
    server = PlayServer(
        seat=2, agents=["test-unhurried", "greedy", "human", "test-unhurried"], seed=1, limits=Limits(reply_wait=0.05)
    )
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()
    unregister("test-unhurried")


def test_the_page_waits_for_agents_that_answer_later(chrome, unhurried_server):
    chrome.get(unhurried_server.url)
    play = lambda script, *args: chrome.execute_script(f"return tesslyPlay.{script}", *args)  # noqa: E731
    settled = lambda _: (lambda s: s is not None and not s["thinking"])(play("state()"))  # noqa: E731
    log_lines = lambda: len(chrome.find_elements(By.CSS_SELECTOR, "#log div"))  # noqa: E731
    WebDriverWait(chrome, 20).until(settled)
    state = play("state()")
    assert (state["toMove"], state["plies"], log_lines()) == (2, 2, 2)
    for _ in range(2):
        move = max(state["legal"], key=lambda p: (len(p["c"]), p["a"]))
        chrome.find_element(By.CSS_SELECTOR, f'#my-tray button[data-piece="{move["p"]}"]').click()
        target = play("keyOf(arguments[0])", move["a"])
        for _ in play("fittingKeys(arguments[0])", move["p"]):
            if play("currentKey()") == target:
                break
            press(chrome, "n")
        row, col = play("cellFor(arguments[0])", move["a"])
        cell = chrome.find_element(By.CSS_SELECTOR, f'rect.cell[data-row="{row}"][data-col="{col}"]')
        ActionChains(chrome).move_to_element(cell).click().perform()
        before = state["plies"]
        WebDriverWait(chrome, 20).until(lambda _, before=before: play("state()")["plies"] > before and settled(_))
        state = play("state()")
        # Every ply is in the log once, however often the page showed the game meanwhile.
        assert (state["toMove"], state["plies"], log_lines()) == (2, before + 4, before + 4)
        assert all(state["owners"][r * 20 + c] == 2 for r, c in move["c"])
