"""Restoring arbitrary bytes from Python: every refusal is the one ValueError, and every
accepted state round-trips, observes for all four seats and steps each legal action. The
libFuzzer target in tests/fuzz checks the engine side of this far longer."""

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

from tessly_rl._tessly import PyTessly

from conftest import legal_actions, play_random

REFUSED = "Not a game state written by to_bytes() of this version"
STATES = [
    play_random(PyTessly(), np.random.default_rng(seed), plies).to_bytes()
    for seed, plies in enumerate((0, 9, 40, None))
]


@st.composite
def inputs(draw):
    """Real states with a few bytes changed, and now and then any bytes at all."""
    if draw(st.integers(0, 9)) == 0:
        return draw(st.binary(max_size=300))
    data = bytearray(draw(st.sampled_from(STATES)))
    for _ in range(draw(st.integers(1, 4))):
        data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    return bytes(data)


@settings(max_examples=150, deadline=None)
@given(inputs())
def test_restore_refuses_with_the_one_error_or_gives_a_sound_game(data):
    try:
        game = PyTessly.from_bytes(data)
    except ValueError as error:
        assert type(error) is ValueError and str(error) == REFUSED
        return
    assert game.to_bytes() == data
    for seat in range(4):
        assert (len(legal_actions(game, seat)) == 0) == game.terminations[seat]
    if game.is_over:
        assert game.outcome("score") is not None
        return
    mover = game.agent_selection
    if game.terminations[mover]:
        game.copy().step(None)
        return
    for action in legal_actions(game, mover):
        after = game.copy()
        after.step(int(action))
        assert after.ply == game.ply + 1
