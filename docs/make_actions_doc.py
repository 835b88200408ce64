"""Writes the generated parts of docs/actions.md from the engine's own tables: the pieces
with their pictures, every orientation with its turn and mirror, and a worked example.

    python docs/make_actions_doc.py          rewrite docs/actions.md in place
    python docs/make_actions_doc.py --check  exit 1 if the page is not what this would write

Each generated part sits between the lines ``<!-- begin NAME -->`` and ``<!-- end NAME -->``;
the text around them is written by hand.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import sys
import tempfile

from tessly_rl.observation import (
    BOARD_SIZE,
    ORIENTATION_PIECE,
    PIECE_NAMES,
    PIECE_SIZES,
    decode_action,
    piece_of_action,
)
from tessly_rl.viewer.geometry import action_cells, orientation_shapes

PAGE = pathlib.Path(__file__).resolve().parent / "actions.md"
Cells = tuple[tuple[int, int], ...]


def _normalised(cells: Cells) -> Cells:
    top = min(r for r, _ in cells)
    left = min(c for _, c in cells)
    return tuple(sorted((r - top, c - left) for r, c in cells))


def turn_and_mirror(cells: Cells, turns: int, mirrored: bool) -> Cells:
    """`cells` mirrored left to right if `mirrored`, then turned `turns` quarter turns
    clockwise, moved back to touch row 0 and column 0."""
    if mirrored:
        cells = tuple((r, -c) for r, c in cells)
    for _ in range(turns):
        cells = tuple((c, -r) for r, c in cells)
    return _normalised(cells)


def picture(cells: Cells) -> list[str]:
    """The shape's rows, "#" for a cell and "." for an empty cell of its bounding box."""
    height = 1 + max(r for r, _ in cells)
    width = 1 + max(c for _, c in cells)
    return ["".join("#" if (r, c) in cells else "." for c in range(width)) for r in range(height)]


def _side_by_side(blocks: list[tuple[str, list[str]]], gap: int = 3) -> list[str]:
    """Labelled pictures in one band: the labels on the first line, the pictures below."""
    widths = [max(len(label), *(len(line) for line in lines)) for label, lines in blocks]
    height = max(len(lines) for _, lines in blocks)
    rows = [(" " * gap).join(label.ljust(w) for (label, _), w in zip(blocks, widths))]
    for i in range(height):
        rows.append(
            (" " * gap).join((lines[i] if i < len(lines) else "").ljust(w) for (_, lines), w in zip(blocks, widths))
        )
    return [row.rstrip() for row in rows]


def _orientations_of(piece: int) -> list[int]:
    return [o for o in range(len(ORIENTATION_PIECE)) if ORIENTATION_PIECE[o] == piece]


def pieces_part() -> str:
    shapes = orientation_shapes()
    lines = ["| Index | Name | Cells | Orientations | Orientation numbers |", "|---|---|---|---|---|"]
    for piece, name in enumerate(PIECE_NAMES):
        numbers = _orientations_of(piece)
        span = str(numbers[0]) if len(numbers) == 1 else f"{numbers[0]}–{numbers[-1]}"
        lines.append(f"| {piece} | {name} | {PIECE_SIZES[piece]} | {len(numbers)} | {span} |")
    lines += ["", "Each piece in its first orientation (`#` a cell of the piece):", "", "```text"]
    firsts = [
        (f"{piece} {name}", picture(shapes[_orientations_of(piece)[0]])) for piece, name in enumerate(PIECE_NAMES)
    ]
    for start in range(0, len(firsts), 7):
        lines += _side_by_side(firsts[start : start + 7], gap=4) + [""]
    lines[-1] = "```"
    return "\n".join(lines)


def orientations_part() -> str:
    """Every orientation, grouped by piece: its number, and "rR" (R quarter turns clockwise)
    with "m" when mirrored, counted from the piece's first orientation."""
    shapes = orientation_shapes()
    lines = ["```text"]
    for piece, name in enumerate(PIECE_NAMES):
        numbers = _orientations_of(piece)
        first = shapes[numbers[0]]
        blocks = []
        for o in numbers:
            target = _normalised(shapes[o])
            turns, mirrored = next(
                (t, m) for m in (False, True) for t in range(4) if turn_and_mirror(first, t, m) == target
            )
            blocks.append((f"{o} r{turns}{'m' if mirrored else ''}", picture(target)))
        lines.append(f"{name}:")
        lines += ["  " + row if row else row for row in _side_by_side(blocks)]
        lines.append("")
    lines[-1] = "```"
    return "\n".join(lines)


def example_part() -> str:
    action = 14 * BOARD_SIZE * BOARD_SIZE + 2 * BOARD_SIZE + 5
    orientation, row, column = decode_action(action)
    shape = orientation_shapes()[orientation]
    own = sorted((row + r, column + c) for r, c in shape)
    calls = [
        (f"decode_action({action})", f"{(orientation, row, column)}: orientation, row, column"),
        (f"piece_of_action({action})", repr(piece_of_action(action))),
        (f"orientation_shapes()[{orientation}]", f"{shape}: cells in the shape's box"),
        ("", f"so the cells in the mover's own frame are {own}"),
    ]
    calls += [(f"action_cells({action}, seat={seat})", str(list(action_cells(action, seat)))) for seat in range(4)]
    width = max(len(code) for code, _ in calls) + 2
    lines = [
        "```python",
        "from tessly_rl import decode_action, piece_of_action",
        "from tessly_rl.viewer.geometry import action_cells, orientation_shapes",
        "",
        *(f"{code.ljust(width)}# {result}" if code else f"# {result}" for code, result in calls),
        "```",
    ]
    return "\n".join(lines)


PARTS = {"pieces": pieces_part, "orientations": orientations_part, "example": example_part}


def generated(text: str) -> str:
    """`text` with every generated part written anew."""
    for name, make in PARTS.items():
        pattern = re.compile(rf"(<!-- begin {name} -->\n)(?:.*?\n)?(<!-- end {name} -->)", re.DOTALL)
        if not pattern.search(text):
            raise ValueError(f"{PAGE.name} has no part {name!r}")
        body = make()
        text = pattern.sub(lambda m, body=body: m.group(1) + body + "\n" + m.group(2), text)
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only check that the page is up to date")
    args = parser.parse_args()
    text = PAGE.read_text(encoding="utf-8")
    new = generated(text)
    if args.check:
        if new != text:
            print(f"{PAGE} is out of date: run python docs/make_actions_doc.py", file=sys.stderr)
            return 1
        return 0
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=PAGE.parent, delete=False, suffix=".tmp") as f:
        f.write(new)
    os.replace(f.name, PAGE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
