"""observe() and PyObservation, cross-checked at every ply of random matches against a
brute-force model of the rules written here with numpy: the placements are listed from
the piece pictures, the board is turned with numpy.rot90, and legality is tested cell
by cell. Nothing in the model asks the engine what is legal."""

import numpy as np
import pytest

from tessly_rl._tessly import PyObservation, PyTessly

from conftest import legal_actions

# The 91 orientations in orientation-number order, rows separated by "/".
SHAPES = [
    "X", "XX", "X/X", "XX/X.", "X./XX", ".X/XX", "XX/.X", "XXX", "X/X/X", ".X./XXX",
    "X./XX/X.", "XXX/.X.", ".X/XX/.X", "XX/XX", "X../XXX", "XXX/X..", "X./X./XX", "XX/X./X.",
    "XX/.X/.X", "XXX/..X", "..X/XXX", ".X/.X/XX", "XXXX", "X/X/X/X", "X./XX/.X", ".X/XX/X.",
    ".XX/XX.", "XX./.XX", ".X./XXX/X..", "X../XXX/.X.", "XX./.XX/.X.", ".XX/XX./.X.",
    "..X/XXX/.X.", ".X./XX./.XX", ".X./XXX/..X", ".X./.XX/XX.", ".X./XXX/.X.", "XX/XX/X.",
    "XX/XX/.X", "X./XX/XX", ".X/XX/XX", "XXX/.XX", ".XX/XXX", "XXX/XX.", "XX./XXX",
    "X../XX./.XX", ".XX/XX./X..", "..X/.XX/XX.", "XX./.XX/..X", "X../XXX/..X", "..X/XXX/X..",
    ".XX/.X./XX.", "XX./.X./.XX", "XXXX/.X..", ".X../XXXX", "XXXX/..X.", "..X./XXXX",
    "X./X./XX/X.", ".X/.X/XX/.X", "X./XX/X./X.", ".X/XX/.X/.X", "XXXX/X...", "X.../XXXX",
    "XXXX/...X", "...X/XXXX", "X./X./X./XX", ".X/.X/.X/XX", "XX/X./X./X.", "XX/.X/.X/.X",
    "X.X/XXX", "XXX/X.X", "XX/X./XX", "XX/.X/XX", ".X./.X./XXX", "X../XXX/X..", "XXX/.X./.X.",
    "..X/XXX/..X", "XXX/X../X..", "X../X../XXX", "..X/..X/XXX", "XXX/..X/..X", ".XXX/XX..",
    "XX../.XXX", "XXX./..XX", "..XX/XXX.", "X./X./XX/.X", ".X/.X/XX/X.", ".X/XX/X./X.",
    "X./XX/.X/.X", "XXXXX", "X/X/X/X/X",
]  # fmt: skip
ORIENTATIONS_PER_KIND = [1, 2, 4, 2, 4, 1, 8, 2, 4, 8, 1, 8, 4, 4, 8, 8, 4, 4, 4, 8, 2]
START = [(0, 0), (0, 19), (19, 19), (19, 0)]  # by relative position in any frame


def build_placements():
    """Every placement as (action index, kind, covered 20x20 indices padded with 400)."""
    kinds = [k for k, n in enumerate(ORIENTATIONS_PER_KIND) for _ in range(n)]
    index, kind, cells = [], [], []
    for o, shape in enumerate(SHAPES):
        rows = shape.split("/")
        offsets = [(r, c) for r, row in enumerate(rows) for c, ch in enumerate(row) if ch == "X"]
        height, width = len(rows), len(rows[0])
        for dy in range(21 - height):
            for dx in range(21 - width):
                index.append(o * 400 + dy * 20 + dx)
                kind.append(kinds[o])
                covered = [(dy + r) * 20 + dx + c for r, c in offsets]
                cells.append(covered + [400] * (5 - len(covered)))
    return np.array(index), np.array(kind), np.array(cells)


INDEX, KIND, CELLS = build_placements()


def test_placement_table():
    # Placements per kind on the empty board, as counted by hand from the shapes' sizes.
    per_kind = [400, 760, 1444, 720, 1368, 361, 2736, 680, 1368, 2592, 324,
                2736, 1296, 1296, 2584, 2584, 1368, 1296, 1296, 2584, 640]  # fmt: skip
    assert len(SHAPES) == 91 and sum(ORIENTATIONS_PER_KIND) == 91
    assert np.bincount(KIND).tolist() == per_kind
    assert len(INDEX) == 30433 and (np.diff(INDEX) > 0).all()


def shift(board, dr, dc):
    """board moved dr rows down and dc columns right, cells leaving the board dropped."""
    out = np.zeros_like(board)
    rows = slice(max(dr, 0), 20 + min(dr, 0))
    cols = slice(max(dc, 0), 20 + min(dc, 0))
    src_rows = slice(max(-dr, 0), 20 + min(-dr, 0))
    src_cols = slice(max(-dc, 0), 20 + min(-dc, 0))
    out[rows, cols] = board[src_rows, src_cols]
    return out


def masks(own, occupied, position):
    edges = shift(own, 1, 0) | shift(own, -1, 0) | shift(own, 0, 1) | shift(own, 0, -1)
    blocked = occupied | own | edges
    if own.any():
        candidates = shift(own, 1, 1) | shift(own, 1, -1) | shift(own, -1, 1) | shift(own, -1, -1)
    else:
        candidates = np.zeros_like(own)
        candidates[START[position]] = True
    return blocked, candidates & ~blocked


def legal_mask(blocked, corners, remaining):
    """The 36,400-entry mask of placements with an unplaced kind that avoid blocked and
    touch corners."""
    pad = lambda b: np.append(b.reshape(400), False)  # noqa: E731 - index 400 is padding
    ok = ((remaining >> KIND) & 1).astype(bool) & ~pad(blocked)[CELLS].any(axis=1) & pad(corners)[CELLS].any(axis=1)
    mask = np.zeros(36400, dtype=np.uint8)
    mask[INDEX[ok]] = 1
    return mask


class Model:
    """The match as the rules describe it: each seat's cells (absolute 20x20 frame) and
    its unplaced kinds."""

    def __init__(self):
        self.cells = np.zeros((4, 20, 20), dtype=bool)
        self.remaining = [0x1FFFFF] * 4

    def view(self, k):
        """Expected observation of seat k: the six byte vectors."""
        seats = [(k + j) % 4 for j in range(4)]
        cells = np.array([np.rot90(self.cells[s], k) for s in seats])  # k turns counter-clockwise
        occupied = cells.any(axis=0)
        blocked, corners = zip(*(masks(cells[j], occupied, j) for j in range(4)))
        pieces = np.array([[(self.remaining[s] >> p) & 1 for p in range(21)] for s in seats])
        done = [not self.mask(s).any() for s in seats]
        return {
            "observation": cells,
            "corners": np.array(corners),
            "blocked": np.array(blocked),
            "pieces": pieces,
            "done": np.array(done),
            "action_mask": legal_mask(blocked[0], corners[0], self.remaining[k]),
        }

    def mask(self, seat):
        own = np.rot90(self.cells[seat], seat)
        occupied = np.rot90(self.cells.any(axis=0), seat)
        blocked, corners = masks(own, occupied, 0)
        return legal_mask(blocked, corners, self.remaining[seat])

    def place(self, seat, action):
        row = INDEX.searchsorted(action)
        assert INDEX[row] == action
        frame = np.zeros(401, dtype=bool)
        frame[CELLS[row]] = True
        # Back from the mover's frame: seat turns clockwise.
        self.cells[seat] |= np.rot90(frame[:400].reshape(20, 20), -seat)
        self.remaining[seat] &= ~(1 << int(KIND[row]))


def as_array(obs, name):
    return np.frombuffer(getattr(obs, name), dtype=np.uint8)


def check_views(game, model):
    for k in range(4):
        obs = game.observe(k)
        for name, expected in model.view(k).items():
            got = as_array(obs, name)
            assert got.tolist() == np.asarray(expected, dtype=np.uint8).reshape(-1).tolist(), (k, name)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_random_matches_against_model(seed):
    rng = np.random.default_rng(seed)
    game, model = PyTessly(), Model()
    while not game.is_over:
        check_views(game, model)
        mover = game.agent_selection
        expected = model.mask(mover)
        assert game.terminations[mover] == (not expected.any())
        if game.terminations[mover]:
            game.step(None)
            continue
        legal = np.flatnonzero(expected)
        before = game.to_bytes()
        for index in legal:
            game.copy().step(int(index))
        for index in rng.choice(np.flatnonzero(expected == 0), size=40, replace=False):
            with pytest.raises(AssertionError):
                game.step(int(index))
        assert game.to_bytes() == before
        action = int(rng.choice(legal))
        game.step(action)
        model.place(mover, action)
    check_views(game, model)
    assert game.terminations == [True] * 4


def test_fresh_observation():
    g = PyTessly()
    obs = g.observe(0)
    assert as_array(obs, "observation").sum() == 0 and as_array(obs, "blocked").sum() == 0
    assert np.flatnonzero(as_array(obs, "corners")).tolist() == [0, 419, 1199, 1580]
    assert obs.pieces == b"\x01" * 84
    assert obs.done == bytes(4)
    mask = as_array(obs, "action_mask")
    assert mask.sum() == 58 and mask[[0, 400, 800]].tolist() == [1, 1, 1]
    for k in (1, 2, 3):
        other = g.observe(k)
        assert all(
            getattr(other, n) == getattr(obs, n)
            for n in ("observation", "corners", "blocked", "pieces", "done", "action_mask")
        )


def test_after_one_monomino():
    g = PyTessly()
    g.step(0)
    obs = g.observe(0)
    assert np.flatnonzero(as_array(obs, "observation")).tolist() == [0]
    corners = as_array(obs, "corners")
    assert np.flatnonzero(corners[:400]).tolist() == [21]
    blocked = np.flatnonzero(as_array(obs, "blocked")).tolist()
    assert blocked == [0, 1, 20, 400, 800, 1200]
    assert obs.pieces[0] == 0 and obs.pieces[1:] == b"\x01" * 83
    seen_by_1 = g.observe(1)
    assert np.flatnonzero(as_array(seen_by_1, "observation")).tolist() == [1580]
    assert np.flatnonzero(as_array(seen_by_1, "corners")[1200:]).tolist() == [1561 - 1200]
    assert seen_by_1.pieces[63] == 0 and seen_by_1.pieces.count(0) == 1


def test_done_seat_order_and_empty_mask():
    # Seat 3 is done: its start cell (19, 0) is taken by seat 2's stored cells.
    data = bytearray(PyTessly().to_bytes())
    cell = 21 * 19
    data[139 + 16 * (3 - cell // 128) + (cell % 128) // 8] |= 1 << (cell % 8)
    g = PyTessly.from_bytes(bytes(data))
    assert g.terminations == [False, False, False, True]
    assert g.observe(1).done == b"\x00\x00\x01\x00"
    assert g.observe(3).done == b"\x01\x00\x00\x00"
    assert g.observe(3).action_mask == bytes(36400)


def test_observation_is_a_snapshot():
    g = PyTessly()
    obs = g.observe(0)
    first = obs.action_mask
    g.step(0)
    assert obs.action_mask == first and obs.observation == bytes(1600)
    assert type(obs) is PyObservation
    again = obs.action_mask
    assert again == first and again is not first
    sizes = [len(getattr(obs, n)) for n in ("observation", "corners", "blocked", "pieces", "done", "action_mask")]
    assert sizes == [1600, 1600, 1600, 84, 4, 36400]


def test_observe_any_seat_any_time(finished_games):
    g = finished_games()[0]
    for k in range(4):
        obs = g.observe(k)
        assert obs.done == b"\x01" * 4 and obs.action_mask == bytes(36400)


@pytest.mark.parametrize("agent", [4, 5, 2**32 - 1])
def test_unknown_agent(agent):
    g = PyTessly()
    with pytest.raises(ValueError) as info:
        g.observe(agent)
    assert str(info.value) == f"Unknown agent {agent}"
    assert not hasattr(info.value, "__notes__")
    assert g.to_bytes() == PyTessly().to_bytes()


def test_mask_indices_step_for_every_seat():
    # Each seat in turn: the mask of its own observation is exactly what step accepts.
    g = PyTessly()
    for _ in range(8):
        seat = g.agent_selection
        legal = legal_actions(g, seat)
        assert legal.size > 0
        g.step(int(legal[-1]))
    assert g.ply == 8
