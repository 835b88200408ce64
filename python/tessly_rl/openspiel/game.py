"""The game as an OpenSpiel Python game: importing this module registers it with pyspiel.

    import pyspiel
    import tessly_rl.openspiel

    game = pyspiel.load_game("tessly_rl")                      # returns in "rank" mode
    game = pyspiel.load_game("tessly_rl(reward_mode=score)")   # or "win_share"

Actions are the 36,400 indices of the mover's frame, as in the action mask. Seats that are
out of moves pass inside the state, so the current player always has a legal action until
the match is over, and every action OpenSpiel applies is a placement. Rewards come only at
the end: `returns()` is zero until the state is terminal, then the outcome of the match in
the game's reward mode. The observation tensor is the observing seat's planes, channels
first: (100, 20, 20) float32, channel c being channel c of `Observation.planes`.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pyspiel

from .._options import check_choice
from .._tessly import PyTessly
from ..facts import (
    BEST_OUTCOME,
    BOARD_SIZE,
    NUM_ACTIONS,
    NUM_AGENTS,
    NUM_CHANNELS,
    NUM_PIECES,
    OUTCOME_SUM,
    REWARD_MODES,
    WORST_OUTCOME,
)
from ..observation import Observation, decode_action, piece_of_action
from ..outcome import exact_outcome
from ..render import narrow_board_text
from ..turns import pass_done_seats, step_or_raise

SHORT_NAME = "tessly_rl"
DEFAULT_REWARD_MODE = "rank"
OBSERVATION_SHAPE = (NUM_CHANNELS, BOARD_SIZE, BOARD_SIZE)

# The game's parameters and their defaults.
GAME_PARAMETERS: dict[str, Any] = {"reward_mode": DEFAULT_REWARD_MODE}


def _game_type(reward_mode: str) -> pyspiel.GameType:
    """The game's type; the reward mode sets its utility kind. Arguments in the order of
    GameType's constructor, the game's parameters last."""
    constant_sum = OUTCOME_SUM[reward_mode] is not None
    utility = pyspiel.GameType.Utility.CONSTANT_SUM if constant_sum else pyspiel.GameType.Utility.GENERAL_SUM
    return pyspiel.GameType(
        SHORT_NAME,
        "tessly_rl four-player polyomino placement",
        pyspiel.GameType.Dynamics.SEQUENTIAL,
        pyspiel.GameType.ChanceMode.DETERMINISTIC,
        pyspiel.GameType.Information.PERFECT_INFORMATION,
        utility,
        pyspiel.GameType.RewardModel.TERMINAL,
        NUM_AGENTS,  # most players
        NUM_AGENTS,  # fewest players
        True,  # information state string
        False,  # information state tensor
        True,  # observation string
        True,  # observation tensor
        GAME_PARAMETERS,
    )


# The registered type is that of the default mode.
GAME_TYPE = _game_type(DEFAULT_REWARD_MODE)


def _game_info(reward_mode: str) -> pyspiel.GameInfo:
    return pyspiel.GameInfo(
        num_distinct_actions=NUM_ACTIONS,
        max_chance_outcomes=0,
        num_players=NUM_AGENTS,
        min_utility=WORST_OUTCOME[reward_mode],
        max_utility=BEST_OUTCOME[reward_mode],
        utility_sum=OUTCOME_SUM[reward_mode],
        # Passes are not actions here, so a match has at most one placement per piece.
        max_game_length=NUM_AGENTS * NUM_PIECES,
    )


class TesslyGame(pyspiel.Game):
    """The four-player match; the parameter ``reward_mode`` ("rank", "score" or "win_share")
    chooses what `returns()` gives at the end."""

    def __init__(self, params: dict[str, Any] | None = None) -> None:
        params = dict(params or {})
        accepted = sorted(GAME_PARAMETERS)
        unknown = sorted(set(params) - set(accepted))
        if unknown:
            raise ValueError(f"Unknown parameters {unknown}; accepted: {accepted}")
        reward_mode = params.setdefault("reward_mode", DEFAULT_REWARD_MODE)
        check_choice("reward mode", reward_mode, REWARD_MODES)
        super().__init__(_game_type(reward_mode), _game_info(reward_mode), params)
        self.reward_mode: str = reward_mode

    def new_initial_state(self, game_state: PyTessly | None = None) -> TesslyState:
        """A new match, or one that continues a copy of `game_state`."""
        return TesslyState(self, game_state)

    def make_py_observer(
        self, iig_obs_type: pyspiel.IIGObservationType | None = None, params: dict[str, Any] | None = None
    ) -> Any:
        """The planes of the observing seat, or, for perfect recall, OpenSpiel's observer of
        the action history (the game has no private information)."""
        if iig_obs_type is None or (iig_obs_type.public_info and not iig_obs_type.perfect_recall):
            return PlanesObserver(params)
        from open_spiel.python.observation import IIGObserverForPublicInfoGame

        return IIGObserverForPublicInfoGame(iig_obs_type, params)


class TesslyState(pyspiel.State):
    """A match in progress, over one `PyTessly` that only this state steps."""

    def __init__(self, game: TesslyGame, game_state: PyTessly | None = None) -> None:
        super().__init__(game)
        # OpenSpiel's clone deep-copies these attributes (the native game copies as one flat
        # value), so the state keeps the mode string rather than the game.
        self._reward_mode = game.reward_mode
        self._tessly = PyTessly() if game_state is None else game_state.copy()
        pass_done_seats(self._tessly)

    def native_game(self) -> PyTessly:
        """A copy of the native game in this state (OpenSpiel's history would not follow
        steps of the state's own game made outside `apply_action`)."""
        return self._tessly.copy()

    def current_player(self) -> int:
        if self._tessly.is_over:
            return int(pyspiel.PlayerId.TERMINAL)
        return self._tessly.agent_selection

    def _legal_actions(self, player: int) -> list[int]:
        if self._tessly.is_over or player != self._tessly.agent_selection:
            return []
        # The mask's 0/1 bytes read as bools, without the rest of the observation's arrays:
        # rollouts ask for the legal actions at every ply.
        mask = np.frombuffer(self._tessly.observe(player).action_mask, dtype=np.bool_)
        legal: list[int] = np.flatnonzero(mask).tolist()
        return legal

    def _apply_action(self, action: int) -> None:
        step_or_raise(self._tessly, action)
        pass_done_seats(self._tessly)

    def _action_to_string(self, player: int, action: int) -> str:
        orientation, row, column = decode_action(action)
        return f"seat {player}: {piece_of_action(action)} orientation {orientation} at ({row}, {column})"

    def is_terminal(self) -> bool:
        return self._tessly.is_over

    def returns(self) -> list[float]:
        outcome = exact_outcome(self._tessly, self._reward_mode)
        return [0.0] * NUM_AGENTS if outcome is None else outcome

    def __str__(self) -> str:
        return _state_text(self._tessly)


def _state_text(game: PyTessly) -> str:
    """The board, seat 0's corner at the top left, and whose turn it is."""
    if game.is_over:
        status = f"match over after {game.ply} placements, scores {game.scores}"
    else:
        status = f"seat {game.agent_selection} to move, ply {game.ply}"
    return f"{narrow_board_text(game)}\n{status}"


class PlanesObserver:
    """OpenSpiel's Python observer of the game: the observing seat's planes as one float32
    tensor, channels first, and the board text as the observation string."""

    def __init__(self, params: dict[str, Any] | None) -> None:
        if params:
            raise ValueError(f"Observation parameters not supported; passed {params}")
        self.tensor = np.zeros(int(np.prod(OBSERVATION_SHAPE)), np.float32)
        self.dict = {"observation": self.tensor.reshape(OBSERVATION_SHAPE)}

    def set_from(self, state: TesslyState, player: int) -> None:
        planes = Observation.of(state._tessly, player).planes()
        np.copyto(self.dict["observation"], planes.transpose(2, 0, 1))

    def string_from(self, state: TesslyState, player: int) -> str:
        return _state_text(state._tessly)


pyspiel.register_game(GAME_TYPE, TesslyGame)
