"""What the docs state about the engine holds: docs/actions.md's generated tables and claims,
the values the actions example says it returns, and the state-byte layout of docs/formats.md."""

import ast
import importlib.util
import pathlib
import re

import numpy as np
import pytest
from doc_blocks import ROOT, python_block

from tessly_rl import Observation, PyTessly, pass_done_seats, piece_of_action
from tessly_rl.observation import ORIENTATION_PIECE, PIECE_NAMES
from tessly_rl.viewer.geometry import orientation_shapes, to_absolute

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "docs" / "make_actions_doc.py"


@pytest.fixture(scope="module")
def doc():
    spec = importlib.util.spec_from_file_location("make_actions_doc", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_actions_page_is_up_to_date(doc):
    text = doc.PAGE.read_text(encoding="utf-8")
    assert doc.generated(text) == text, "run python docs/make_actions_doc.py"


def test_orientations_are_the_turns_and_mirrors_of_the_first(doc):
    # What the page's rN/m labels rest on: each piece's orientations are exactly the
    # distinct shapes that turning and mirroring its first one gives.
    shapes = orientation_shapes()
    for piece, name in enumerate(PIECE_NAMES):
        own = [doc._normalised(shapes[o]) for o in range(len(shapes)) if ORIENTATION_PIECE[o] == piece]
        made = {doc.turn_and_mirror(own[0], t, m) for t in range(4) for m in (False, True)}
        assert len(set(own)) == len(own) and set(own) == made, name
        assert all(min(r for r, _ in s) == 0 and min(c for _, c in s) == 0 for s in own), name


def test_frame_corners_as_drawn():
    # Seat k's own corner (0, 0) is seat k's start corner on the absolute board.
    assert [to_absolute(0, 0, seat) for seat in range(4)] == [(0, 0), (0, 19), (19, 19), (19, 0)]


def test_actions_example_says_what_it_returns():
    block = python_block("docs/environments.md", "Actions and frames")
    namespace: dict = {}
    checked = 0
    for line in block.code.splitlines():
        code, _, comment = line.partition("#")
        if not comment:
            exec(code, namespace)
            continue
        # "call()   # value: words" or "call()   # value, words"
        claimed = re.match(r"\s*(\(.*?\)\)|\(.*?\)|'[^']*')", comment).group(1)
        assert eval(code, namespace) == ast.literal_eval(claimed), line
        checked += 1
    assert checked == 3


def test_state_bytes_are_laid_out_as_documented():
    page = (ROOT / "docs" / "formats.md").read_text(encoding="utf-8")
    codes = {name: int(code) for name, code in re.findall(r"\| (\w+) \| (\d+) (?=\|)", page) if name in PIECE_NAMES}
    assert sorted(codes) == sorted(PIECE_NAMES)

    def cell(image, row, col):
        p = 21 * row + col
        word = p // 64
        return image[16 * (3 - word // 2) + 8 * (word % 2) + (p % 64) // 8] >> (p % 8) & 1

    game = PyTessly()
    assert game.to_bytes()[0] == 1 and all(game.to_bytes()[1 + 69 * a + 68] == 0 for a in range(4))
    rng = np.random.default_rng(5)
    while not game.is_over:
        pass_done_seats(game)
        if game.is_over:
            break
        mover = game.agent_selection
        action = int(rng.choice(Observation.of(game, mover).legal_actions()))
        game.step(action)
        data = game.to_bytes()
        assert len(data) == 278 and data[277] == game.agent_selection
        assert data[1 + 69 * mover + 68] == codes[piece_of_action(action)]
        if game.ply % 10 == 0:
            seen = Observation.of(game, 0)  # seat 0's frame is the absolute board, seats in order
            for a in range(4):
                block = data[1 + 69 * a : 1 + 69 * (a + 1)]
                board = [[cell(block, r, c) for c in range(20)] for r in range(20)]
                assert (np.array(board) == seen.observation[a]).all()
                held = int.from_bytes(block[64:68], "little")
                assert [held >> i & 1 for i in range(21)] == seen.pieces[a].tolist() and held >> 21 == 0


def test_links_between_pages_reach_a_file_and_heading():
    def anchor(heading):  # as the forges make them: lower case, punctuation dropped, dashes
        return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")

    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    headings = {}
    for page in pages:
        prose = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.DOTALL)
        headings[page] = {anchor(line.lstrip("#")) for line in prose.splitlines() if line.startswith("#")}
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text(encoding="utf-8")):
            if "://" in target:
                continue
            name, _, fragment = target.partition("#")
            dest = (page.parent / name).resolve() if name else page
            if not dest.exists() or (fragment and fragment not in headings.get(dest, set())):
                broken.append(f"{page.name}: {target}")
    assert not broken
