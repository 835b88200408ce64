"""A training run's curves as PNG bytes (Pillow, no torch): the rating against the fixed
ladder over training minutes, with its 95% intervals and the ladder's anchors as reference
lines, above the mean rank value against three greedy agents."""

from __future__ import annotations

import io
import math
from collections.abc import Mapping, Sequence
from typing import Any

# (minutes, value, low end, high end) of one point of a curve.
Point = tuple[float, float, float, float]


def _panel(
    draw: Any,
    box: tuple[int, int, int, int],
    points: Sequence[Point],
    y_range: tuple[float, float],
    y_step: float,
    title: str,
    references: Sequence[tuple[float, str]],
    x_max: float,
    y_format: str = "{:.1f}",
) -> None:
    """One curve in `box` (left, top, right, bottom): its points joined, with their
    intervals, over the minutes 0..`x_max`, and labelled grey `references` lines."""
    left, top, right, bottom = box
    y_min, y_max = y_range

    def xy(minutes: float, value: float) -> tuple[float, float]:
        x = left + (right - left) * minutes / x_max
        y = bottom - (bottom - top) * (min(max(value, y_min), y_max) - y_min) / (y_max - y_min)
        return x, y

    draw.rectangle([left, top, right, bottom], outline="black")
    ticks = math.floor((y_max - y_min) / y_step + 1e-9)
    for k in range(ticks + 1):
        tick = y_min + k * y_step
        _, y = xy(0, tick)
        draw.line([left - 4, y, left, y], fill="black")
        text = y_format.format(tick)
        draw.text((left - 7 * len(text) - 6, y - 6), text, fill="black")
    step = max(1, round(x_max / 6))
    for tick in range(0, int(x_max) + 1, step):
        x, _ = xy(float(tick), y_min)
        draw.line([x, bottom, x, bottom + 4], fill="black")
        draw.text((x - 6, bottom + 8), str(tick), fill="black")
    for value, label in references:
        if y_min <= value <= y_max:
            _, y = xy(0, value)
            draw.line([left, y, right, y], fill="lightgrey")
            draw.text((right - 7 * len(label) - 4, y - 12), label, fill="grey")
    for minutes, _, low, high in points:
        x, y_low = xy(minutes, low)
        _, y_high = xy(minutes, high)
        draw.line([x, y_low, x, y_high], fill="steelblue")
    if len(points) > 1:
        draw.line([xy(m, v) for m, v, _, _ in points], fill="navy", width=2)
    for minutes, value, _, _ in points:
        x, y = xy(minutes, value)
        draw.ellipse([x - 3, y - 3, x + 3, y + 3], fill="navy")
    draw.text((left, top - 22), title, fill="black")


def rating_points(history: Sequence[Mapping[str, Any]]) -> list[Point]:
    """The learner's ratings of a log's entries that have one, with their intervals."""
    points = []
    for entry in history:
        rating = entry.get("rating")
        if isinstance(rating, Mapping) and rating.get("low") is not None:
            points.append((float(entry["minutes"]), float(rating["elo"]), float(rating["low"]), float(rating["high"])))
    return points


def _rating_range(points: Sequence[Point], anchors: Mapping[str, float]) -> tuple[tuple[float, float], float]:
    values = [v for p in points for v in p[1:]] + list(anchors.values())
    # Ticks every 100 points, or 200 over a wide range, the ends on ticks.
    step = 100.0 if max(values) - min(values) <= 900 else 200.0
    low = math.floor((min(values) - 30.0) / step) * step
    high = math.ceil((max(values) + 30.0) / step) * step
    return (low, high), step


def _image(panels: int, width: int, height: int) -> tuple[Any, Any]:
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (width, height * panels), "white")
    return image, ImageDraw.Draw(image)


def _png(image: Any) -> bytes:
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def _box(row: int, width: int, height: int) -> tuple[int, int, int, int]:
    return 64, row * height + 34, width - 20, (row + 1) * height - 45


def _rating_panel(
    draw: Any, row: int, width: int, height: int, points: Sequence[Point], anchors: Mapping[str, float], x_max: float
) -> None:
    y_range, step = _rating_range(points, anchors)
    _panel(
        draw,
        _box(row, width, height),
        points,
        y_range,
        step,
        "rating against the fixed ladder (Elo, its anchors in grey; 95% intervals)",
        [(value, f"{name} {value:.0f}") for name, value in anchors.items()],
        x_max,
        "{:.0f}",
    )


def curve_png(history: Sequence[Mapping[str, Any]], width: int = 640, height: int = 400) -> bytes:
    """The learning curve as PNG bytes: mean rank value against three greedy agents (with
    one standard error either side) over training minutes, beside the greedy agent's own;
    above it, when the log has ratings, the learner's rating against the fixed ladder. Each
    panel is `width` x `height`."""
    rank_points = []
    for entry in history:
        rank, error = float(entry["mean_rank"]), float(entry["stderr"])
        rank_points.append((float(entry["minutes"]), rank, rank - error, rank + error))
    rated = rating_points(history)
    anchors: Mapping[str, float] = next(
        (e["ladder"] for e in reversed(history) if isinstance(e.get("ladder"), Mapping)), {}
    )
    x_max = max([p[0] for p in rank_points] + [1.0])
    image, draw = _image(2 if rated else 1, width, height)
    if rated:
        _rating_panel(draw, 0, width, height, rated, anchors, x_max)
    # Four copies of one agent average 0.5, so 0.5 is where greedy stands against itself:
    # the line a learner has to pass to play better than greedy.
    _panel(
        draw,
        _box(1 if rated else 0, width, height),
        rank_points,
        (0.0, 1.0),  # the whole range of a mean rank value: a learner can pass 0.8
        0.1,
        "mean rank value vs three greedy agents (seat-balanced, +-1 s.e.)",
        [(0.5, "0.5: greedy vs greedy")],
        x_max,
    )
    draw.text((width // 2 - 60, height * (2 if rated else 1) - 22), "training minutes", fill="black")
    return _png(image)


def rating_png(points: Sequence[Point], anchors: Mapping[str, float], width: int = 640, height: int = 400) -> bytes:
    """The ratings of a run's checkpoints over training minutes as PNG bytes, with their
    intervals and the ladder's anchors (`tessly_rl.rating.runs.rate_run`)."""
    x_max = max([p[0] for p in points] + [1.0])
    image, draw = _image(1, width, height)
    if points:
        _rating_panel(draw, 0, width, height, points, anchors, x_max)
    draw.text((width // 2 - 60, height - 22), "training minutes", fill="black")
    return _png(image)
