"""Writes the restore fuzzer's seed corpus: saved games from one seeded random match (fresh,
early, middle, with done seats, finished). Run from the repository root with the package
installed: python tests/fuzz/make_corpus.py"""

import pathlib

import numpy as np

from tessly_rl import Observation, PyTessly
from tessly_rl._files import atomic_write

OUT = pathlib.Path(__file__).parent / "corpus" / "restore"


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    game = PyTessly()
    saved = {"fresh": game.to_bytes()}
    while not game.is_over:
        mover = game.agent_selection
        if game.terminations[mover]:
            game.step(None)
        else:
            game.step(int(rng.choice(Observation(game.observe(mover)).legal_actions())))
        if game.ply in (5, 30):
            saved.setdefault(f"ply{game.ply}", game.to_bytes())
        if any(game.terminations) and not game.is_over:
            saved.setdefault("done_seats", game.to_bytes())
    saved["over"] = game.to_bytes()
    for name, data in saved.items():
        atomic_write(OUT / f"{name}.bin", data)


if __name__ == "__main__":
    main()
