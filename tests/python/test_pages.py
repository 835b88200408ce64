"""The self-contained HTML pages: whatever a record's agent names hold, the page keeps its
shape and carries the names unchanged."""

import html
import json
import re

from tessly_rl import GreedyAgent, play_match
from tessly_rl.record import RecordingGame
from tessly_rl.viewer.pages import asset
from tessly_rl.viewer.replay import replay_html

NAMES = ["@BOARD_JS@ @DATA@", "</script><script>alert(1)</script>", "quotes \" ' & <!--", "名前 é ✓ @STYLE@"]


def test_agent_names_that_spell_markers_or_markup_stay_data():
    recording = RecordingGame(agents=NAMES)
    play_match([GreedyAgent(seed) for seed in range(4)], game=recording.as_game())
    title = "Match replay: " + ", ".join(NAMES)
    page = replay_html(recording.record, title=title)

    # Every asset once, and no element that the names opened.
    for name in ("board.js", "replay.js", "style.css"):
        assert page.count(asset(name)) == 1, name
    assert page.count("<script") == 3 and page.count("</script>") == 3

    (data,) = re.findall(r'<script type="application/json" id="replay-data">(.*?)</script>', page, re.S)
    assert json.loads(data)["agents"] == NAMES
    for element in ("title", "h1"):
        (text,) = re.findall(f"<{element}>(.*?)</{element}>", page, re.S)
        assert html.unescape(text) == title
