"""Many threads on one shared game: conflicting calls fail with the borrow errors only, and
the game stays whole."""

import threading
import time

import numpy as np

from tessly_rl import PIECE_SIZES, Observation, PyTessly

BORROW_ERRORS = {"Already borrowed", "Already mutably borrowed"}


class SlowIndex:
    """An index whose conversion lets other threads run while the call holds its borrow."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0.0002)
        return self.value


def test_threads_on_one_game_meet_only_borrow_errors():
    game = PyTessly()
    lock = threading.Lock()
    placements = 0
    borrow_errors = 0
    unexpected = []
    start = threading.Barrier(16)

    def worker(seed):
        nonlocal placements, borrow_errors
        rng = np.random.default_rng(seed)
        start.wait()
        for _ in range(300):
            try:
                op = rng.integers(10)
                if op < 5:
                    # A move chosen from an observation that may be stale by the time it is
                    # played: another thread's step can make it illegal.
                    seat = game.agent_selection
                    if game.is_over:
                        continue
                    if game.terminations[seat]:
                        game.step(None)
                        continue
                    legal = Observation(game.observe(seat)).legal_actions()
                    try:
                        game.step(SlowIndex(int(rng.choice(legal))))
                    except AssertionError as error:
                        assert str(error).startswith("Invalid action: "), error
                        continue
                    with lock:
                        placements += 1
                elif op == 5:
                    game.observe(SlowIndex(int(rng.integers(4))))
                elif op == 6:
                    PyTessly.from_bytes(game.to_bytes())
                elif op == 7:
                    game.copy().outcome("score")
                elif op == 8:
                    (game.scores, game.rewards, game.terminations, game.ply, game.agents)
                else:
                    game.__deepcopy__(None).observe(0)
            except RuntimeError as error:
                if str(error) not in BORROW_ERRORS:
                    unexpected.append(error)
                with lock:
                    borrow_errors += 1
            except BaseException as error:  # noqa: BLE001 - anything else is a fault
                unexpected.append(error)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert unexpected == []
    assert borrow_errors > 0  # the slow conversions did make calls collide
    assert game.ply == placements > 0
    data = game.to_bytes()
    assert PyTessly.from_bytes(data).to_bytes() == data
    obs = Observation(game.observe(0))
    assert obs.observation.sum(axis=0).max() <= 1  # no cell is claimed by two seats
    # The cells on the board are those of the pieces placed.
    assert int(obs.observation.sum()) == int((PIECE_SIZES * (1 - obs.pieces)).sum())
