"""docs/actions.md: its generated tables are what the engine says, and their claims hold."""

import ast
import importlib.util
import pathlib
import re

import pytest
from readme_blocks import python_blocks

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


def test_readme_actions_block_says_what_it_returns():
    (block,) = python_blocks("Actions and frames")
    namespace: dict = {}
    checked = 0
    for line in block.splitlines():
        code, _, comment = line.partition("#")
        if not comment:
            exec(code, namespace)
            continue
        # "call()   # value: words" or "call()   # value, words"
        claimed = re.match(r"\s*(\(.*?\)\)|\(.*?\)|'[^']*')", comment).group(1)
        assert eval(code, namespace) == ast.literal_eval(claimed), line
        checked += 1
    assert checked == 3
