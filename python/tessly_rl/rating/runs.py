"""A finished training run rated again: every evaluation's weights (``checkpoints/NNNN.npz``,
listed in its ``log.jsonl``) against the run's ladder, with more matches than the run could
spare, on the scale of the run's own anchors (``ladder.json``) unless another ladder is given.
Torch-free: the weights play through the numpy forward pass."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from typing import Any

from .._files import atomic_write
from ..facts import NUM_AGENTS
from .arena import DEFAULT_STALL_SECONDS, default_workers, summarise
from .ladder import Anchors, measure_anchors, rate_against_ladder, rating_row, read_anchors

RATINGS_FORMAT = "tessly-rl run ratings"
RATINGS_VERSION = 1
LOG_NAME = "log.jsonl"
LADDER_NAME = "ladder.json"
RATINGS_NAME = "ratings.json"
RATINGS_PICTURE = "ratings.png"


def run_checkpoints(run: str) -> list[tuple[str, float]]:
    """The weights of a run's evaluations that are still there, as (path relative to the
    run, training minutes), in the order of its log; ValueError saying what is missing."""
    path = os.path.join(run, LOG_NAME)
    try:
        with open(path, encoding="utf-8") as file:
            entries = [json.loads(line) for line in file if line.strip()]
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as error:
        raise ValueError(f"Cannot read the run's log {path!r}: {error}") from None
    found: dict[str, float] = {}
    for entry in entries:
        name = entry.get("checkpoint") if isinstance(entry, dict) else None
        if isinstance(name, str) and os.path.isfile(os.path.join(run, name)):
            found[name] = float(entry.get("minutes", math.nan))
    if not found:
        raise ValueError(f"{run!r} holds no evaluation's weights (checkpoints/NNNN.npz named by {LOG_NAME})")
    return list(found.items())


def rate_run(
    run: str,
    matches: int = 100,
    *,
    ladder: Sequence[str] | None = None,
    ladder_matches: int = 200,
    seed: int = 0,
    workers: int | None = None,
    bootstrap: int = 1000,
    stall_seconds: float = DEFAULT_STALL_SECONDS,
) -> dict[str, Any]:
    """Rates every evaluation's weights of the training run in directory `run` with
    `matches` matches each (a multiple of 4, a quarter from each seat) against its ladder,
    held at the anchors of its ``ladder.json``; with `ladder`, against that one instead,
    its anchors measured first by `ladder_matches` matches among its agents. Writes
    ``ratings.json`` (the anchors, each checkpoint's minutes, rating, 95% interval and mean
    rank value, and every match) and, with Pillow, ``ratings.png`` (the ratings over
    training minutes; ``picture`` names it) to `run`, and returns what ``ratings.json`` holds."""
    if matches < NUM_AGENTS or matches % NUM_AGENTS:
        raise ValueError(f"matches per checkpoint must be a positive multiple of {NUM_AGENTS}, got {matches}")
    checkpoints = run_checkpoints(run)
    workers = default_workers() if workers is None else workers
    anchors: Anchors
    if ladder is None:
        path = os.path.join(run, LADDER_NAME)
        if not os.path.isfile(path):
            raise ValueError(f"{run!r} has no {LADDER_NAME} (its run was not rated): give a ladder to measure")
        anchors = read_anchors(path)
    else:
        anchors = measure_anchors(ladder, ladder_matches, seed, workers=workers, stall_seconds=stall_seconds)
    agents = ["policy:" + os.path.abspath(os.path.join(run, name)) for name, _ in checkpoints]
    ratings, results = rate_against_ladder(
        agents,
        anchors,
        matches * len(agents),
        seed,
        workers=workers,
        bootstrap=bootstrap,
        stall_seconds=stall_seconds,
    )
    summaries = summarise(results, agents)
    rows = [
        {"checkpoint": name, "minutes": minutes, **rating_row(ratings, agent), "mean_rank": round(s.mean_rank, 4)}
        for (name, minutes), agent, s in zip(checkpoints, agents, summaries, strict=True)
    ]
    document = {
        "format": RATINGS_FORMAT,
        "version": RATINGS_VERSION,
        "seed": seed,
        "matches_per_checkpoint": matches,
        "bootstrap": bootstrap,
        "anchors": anchors.to_dict(),
        "checkpoints": rows,
        "results": [r.to_dict() for r in results],
    }
    picture: bytes | None = None
    try:
        from ..training.curves import rating_png

        points = [
            (float(r["minutes"]), float(r["elo"]), float(r["low"]), float(r["high"]))
            for r in rows
            if r["low"] is not None and math.isfinite(float(r["minutes"]))
        ]
        picture = rating_png(points, anchors.ratings)
    except ImportError:  # no Pillow: the table alone
        pass
    document["picture"] = None if picture is None else RATINGS_PICTURE
    atomic_write(os.path.join(run, RATINGS_NAME), json.dumps(document, indent=1) + "\n")
    if picture is not None:
        atomic_write(os.path.join(run, RATINGS_PICTURE), picture)
    return document


def ratings_table(document: dict[str, Any]) -> str:
    """The rows of `rate_run`'s result as a text table, in training order."""
    header = ["checkpoint", "minutes", "rating", "95% interval", "matches", "mean rank"]
    rows = [header]
    for row in document["checkpoints"]:
        interval = "-" if row["low"] is None else f"{row['low']:.0f} .. {row['high']:.0f}"
        rows.append(
            [
                row["checkpoint"],
                f"{row['minutes']:.1f}",
                f"{row['elo']:.0f}",
                interval,
                str(row["matches"]),
                f"{row['mean_rank']:.3f}",
            ]
        )
    widths = [max(len(r[c]) for r in rows) for c in range(len(header))]
    lines = ["  ".join(c.ljust(w) if k == 0 else c.rjust(w) for k, (c, w) in enumerate(zip(r, widths))) for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(line.rstrip() for line in lines)
