"""The fenced code blocks of README.md and docs/*.md, for the tests that run them."""

from __future__ import annotations

import pathlib
import re
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
_FENCE = re.compile(r"```(\w*)\s*$")


@dataclass(frozen=True)
class Block:
    """One fenced block: its page (relative to the tree), the heading it sits under, its
    number among that heading's blocks of the same language (from 1), and its first line."""

    page: str
    heading: str
    number: int
    language: str
    code: str
    line: int

    @property
    def name(self) -> str:
        return f"{self.page}: {self.heading}: {self.number}"


def blocks(language: str) -> list[Block]:
    """Every fenced block of the pages in `language` ("python", "sh", ...), in page order."""
    found = []
    for page in PAGES:
        heading, fence, counts = "", None, {}
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
            if fence is None:
                opened = _FENCE.match(line)
                if opened:
                    fence, start, body = opened.group(1), number + 1, []
                elif line.startswith("#"):
                    heading, counts = line.lstrip("#").strip(), {}
            elif line.startswith("```"):
                counts[fence] = counts.get(fence, 0) + 1
                if fence == language:
                    code = "\n".join(body) + "\n"
                    found.append(Block(str(page.relative_to(ROOT)), heading, counts[fence], fence, code, start))
                fence = None
            else:
                body.append(line)
    return found


def python_block(page: str, heading: str, number: int = 1) -> Block:
    """The ```python block `number` under `heading` of `page`."""
    (block,) = [b for b in blocks("python") if (b.page, b.heading, b.number) == (page, heading, number)]
    return block
