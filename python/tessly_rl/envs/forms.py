"""The observation forms of the batched environments, one object each: `FULL`, the
(20, 20, 100) planes, and `COMPACT`, a dict of the 12 board planes, the pieces (4, 21)
and the done flags (4,), the same bytes without the 88 constant planes.

A form says which native outputs hold its observation and under which keys, and from
that gives everything that differs between forms: the native batch's flag, its single
and batched Gymnasium spaces (shapes and dtypes from the batch's own output table), the
output arrays a batch writes, the batched observation over them, the final observations
of games that restarted, and the network's inputs. Code that serves either form asks
its form object, found by name with `observation_form`.
"""

from __future__ import annotations

from collections.abc import Mapping
from functools import cache
from types import MappingProxyType
from typing import Any

import numpy as np

from .._batch import GameBatch
from .._options import check_choice
from ..facts import BOARD_PLANES, NUM_CHANNELS
from ..observation import CONSTANT_KEYS, network_inputs
from ._batch_outputs import FINAL_PREFIX, Outputs, output_layout


@cache
def _layout(compact: bool) -> Mapping[str, tuple[tuple[int, ...], np.dtype[Any]] | None]:
    """The output table of a batch in the form: shapes per game and dtypes by name."""
    return MappingProxyType(output_layout(GameBatch(1, compact=compact)))


class ObservationForm:
    """One observation form: its ``name``, whether the native batch writes it ``compact``,
    and ``keys``, the observation dict's keys and the output each comes from (None for
    the full form, whose observation is the ``planes`` output itself)."""

    __slots__ = ("compact", "keys", "name")

    def __init__(self, name: str, compact: bool, keys: Mapping[str, str] | None) -> None:
        self.name = name
        self.compact = compact
        self.keys = None if keys is None else MappingProxyType(dict(keys))

    def __repr__(self) -> str:
        return f"<observation form {self.name!r}>"

    def _outputs(self) -> Mapping[str, str]:
        return {"": "planes"} if self.keys is None else self.keys

    def _shaped(self, arrays: Mapping[str, Any]) -> Any:
        """The observation of arrays given by key: the dict, or the full form's array."""
        return arrays[""] if self.keys is None else dict(arrays)

    def single_space(self) -> Any:
        """One game's observation space: 0/1 Boxes of the outputs' shapes and dtypes."""
        from gymnasium import spaces

        layout = _layout(self.compact)
        boxes: dict[str, spaces.Space[Any]] = {}
        for key, output in self._outputs().items():
            entry = layout[output]
            assert entry is not None, output  # a form's outputs are in its table
            boxes[key] = spaces.Box(0, 1, entry[0], entry[1])
        return boxes[""] if self.keys is None else spaces.Dict(boxes)

    def batched_space(self, n: int) -> Any:
        """The observation space of n games: the single one batched, without per-game bounds."""
        from ._spaces import batched_space

        return batched_space(self.single_space(), n)

    def describes(self, space: Any) -> bool:
        """Whether a single-game space has this form's structure and shapes."""
        from gymnasium import spaces

        single = self.single_space()
        if isinstance(single, spaces.Box):
            return isinstance(space, spaces.Box) and space.shape == single.shape
        return isinstance(space, spaces.Dict) and {key: box.shape for key, box in space.spaces.items()} == {
            key: box.shape for key, box in single.spaces.items()
        }

    def batch(self, num_games: int, **config: Any) -> GameBatch:
        """A native batch writing observations in this form (``config`` goes to `GameBatch`)."""
        return GameBatch(num_games, compact=self.compact, **config)

    def outputs(self, batch: GameBatch, finals: bool, legal: tuple[str, ...] = ("mask",)) -> Outputs:
        """New arrays for everything a call of the batch writes: observation, legal actions
        in the forms of `legal` (`LEGAL_FORMS`), status, and with ``finals`` the final
        observations of games that restart."""
        out = Outputs.observations(batch, legal).with_status(batch)
        return out.with_finals(batch) if finals else out

    def observation(self, out: Outputs) -> Any:
        """The batched observation that out holds: the planes, or the compact dict."""
        return self._shaped({key: getattr(out, output) for key, output in self._outputs().items()})

    def rows(self, out: Outputs, rows: np.ndarray) -> Any:
        """Copies of the observations of the given rows of out."""
        return self._shaped({key: getattr(out, output)[rows] for key, output in self._outputs().items()})

    def compact_rows(self, out: Outputs, rows: np.ndarray) -> dict[str, np.ndarray]:
        """Copies of the given rows' observations as the compact form's dict, whichever form
        out holds: what batched choosers take."""
        if self.keys is not None:
            compact: dict[str, np.ndarray] = self.rows(out, rows)
            return compact
        return compact_of(*self.network_inputs(out, rows))

    def final_observations(self, out: Outputs, rows: np.ndarray) -> list[Any]:
        """Copies of the final observations of the given rows of out, in this form's
        shape: the batch writes them in the compact form, to which the full form adds the
        constant planes."""
        final = {key: getattr(out, FINAL_PREFIX + key)[rows] for key in COMPACT_KEYS}
        if self.keys is not None:
            return [{key: final[key][k] for key in self.keys} for k in range(rows.size)]
        board = final["board"]
        constants = np.concatenate([final[key].reshape(rows.size, -1) for key in CONSTANT_KEYS], axis=1)
        full = np.empty((rows.size, *board.shape[1:3], NUM_CHANNELS), np.uint8)
        full[..., :BOARD_PLANES] = board
        full[..., BOARD_PLANES:] = constants[:, None, None, :]
        return list(full)

    def network_inputs(self, out: Outputs, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The board planes (n, 20, 20, 12) and constants (n, 88) of the given rows of out."""
        board: np.ndarray
        constants: np.ndarray
        board, constants = network_inputs(self.rows(out, rows))
        return board, constants


# The compact form's keys and the outputs that hold them; the outputs of the final
# observation are named by the keys, with FINAL_PREFIX.
COMPACT_KEYS: Mapping[str, str] = MappingProxyType({"board": "planes", **{key: key for key in CONSTANT_KEYS}})

FULL = ObservationForm("full", compact=False, keys=None)
COMPACT = ObservationForm("compact", compact=True, keys=COMPACT_KEYS)
FORMS: Mapping[str, ObservationForm] = MappingProxyType({form.name: form for form in (FULL, COMPACT)})
OBSERVATION_FORMS: tuple[str, ...] = tuple(FORMS)


def compact_of(board: np.ndarray, constants: np.ndarray) -> dict[str, np.ndarray]:
    """The compact form's dict of n observations from their network inputs: the board
    planes (n, 20, 20, 12) and the constants (n, 88), split into the constant keys."""
    layout = _layout(True)
    found, start = {"board": board}, 0
    for key in CONSTANT_KEYS:
        entry = layout[COMPACT_KEYS[key]]
        assert entry is not None, key  # the compact form writes every constant
        width = int(np.prod(entry[0]))
        found[key] = constants[:, start : start + width].reshape(len(board), *entry[0])
        start += width
    return found


def observation_form(name: str) -> ObservationForm:
    """The form named `name` ("full" or "compact"); ValueError naming them otherwise."""
    check_choice("observation form", name, OBSERVATION_FORMS)
    return FORMS[name]
