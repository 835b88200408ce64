"""The replay viewer and the play page in headless Chromium: what the pages show is what
the engine holds, and a scripted person plays a whole match with clicks and keys."""

import json
import threading
import time

import numpy as np
import pytest

from tessly_rl import PyTessly, make_agent, play_match
from tessly_rl.observation import ACTION_SIZE, NUM_PIECES
from tessly_rl.record import Record, RecordingGame
from tessly_rl.render import board_owners
from tessly_rl.viewer import write_replay_html
from tessly_rl.viewer.server import PlayServer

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
        for key in "rrRfrrR":
            if play("currentKey()") == target:
                break
            press(chrome, key)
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
