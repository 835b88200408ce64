import io

import pytest

Image = pytest.importorskip("PIL.Image")

from tessly_rl.training.curves import curve_png  # noqa: E402


def _dark_rows(png: bytes) -> set[int]:
    """The rows of the picture where the curve's dark blue points and lines are drawn."""
    image = Image.open(io.BytesIO(png)).convert("RGB")
    width, height = image.size
    pixels = image.load()
    return {y for y in range(height) for x in range(70, width - 20) if pixels[x, y][2] > 80 > pixels[x, y][0]}


@pytest.mark.parametrize("high", [0.85, 0.95])
def test_a_mean_rank_above_08_is_drawn_above_08(high):
    history = [{"minutes": m, "mean_rank": r, "stderr": 0.0} for m, r in [(0.0, 0.8), (10.0, high), (20.0, 0.8)]]
    # The same run with its middle point at 0.8: a curve clipped at 0.8 would draw both alike.
    flat = [dict(entry, mean_rank=0.8) for entry in history]
    assert min(_dark_rows(curve_png(history))) < min(_dark_rows(curve_png(flat)))
