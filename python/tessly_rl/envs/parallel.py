"""The four-player game as a PettingZoo parallel environment: ``parallel_env(**kwargs)``.

The game is turn-based, so as in PettingZoo's other turn-based parallel environments
every live agent gives an action each step and only the one to move acts.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

try:
    from gymnasium import spaces
    from pettingzoo import ParallelEnv  # type: ignore[import-untyped, unused-ignore]
except ImportError as error:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "tessly_rl.parallel_env needs PettingZoo and Gymnasium: pip install 'tessly-rl[pettingzoo]'"
    ) from error

from .._tessly import PyTessly
from .aec import AGENT_NAMES, raw_env

ObsDict = dict[str, dict[str, np.ndarray]]


class parallel_env(ParallelEnv):
    """The game of `raw_env` (the same agents, spaces, observations, reward modes, records
    and render modes) through PettingZoo's parallel API.

    Each step takes a dict of actions and moves the agent to move, ``mover``: only its
    action counts, and it must be in the dict. The other agents' actions are ignored
    (whatever they are, and they may be left out), and their observations' action masks
    are all zeros, so that a policy sampling from its mask gives them some action (0, as
    Gymnasium samples an all-zero mask) and only the mover ever has a choice. Every
    agent's observation is its own view, in its own frame, as `raw_env.observe` gives it.
    Seats out of moves are passed automatically, so the mover can always move until the
    match ends. Then every agent terminates at once with its final value in
    ``reward_mode`` (every earlier reward is 0) and ``{"score": ...}`` in its info, and
    ``agents`` is empty. An illegal action by the mover raises `IllegalActionError` and
    changes nothing; so does a missing one (`ValueError`).

    ``state()`` / ``state_space`` are the whole game in the absolute frame, for a
    centralised critic (`tessly_rl.envs.global_state`). ``reset(options={"state": b})``
    starts from a saved game; ``game`` is the live game.
    """

    metadata = {**raw_env.metadata, "name": "tessly_parallel_v0"}

    def __init__(
        self,
        render_mode: str | None = None,
        reward_mode: str = "rank",
        record_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        self._aec = raw_env(render_mode=render_mode, reward_mode=reward_mode, record_dir=record_dir)
        self.render_mode = render_mode
        self.reward_mode = reward_mode
        self.possible_agents = list(AGENT_NAMES)
        self.agents: list[str] = []
        self.observation_spaces = self._aec.observation_spaces
        self.action_spaces = self._aec.action_spaces
        self.state_space = self._aec.state_space

    @property
    def game(self) -> PyTessly:
        return self._aec.game

    @property
    def mover(self) -> str | None:
        """The agent whose action the next step plays; None once the match is over."""
        return self._aec.agent_selection if self.agents else None

    @property
    def recorder(self) -> Any:
        return self._aec.recorder

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self._aec.observation_space(agent)

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self._aec.action_space(agent)

    def state(self) -> np.ndarray:
        """The whole game now, in the absolute frame (`global_state`)."""
        return self._aec.state()

    def _observations(self, agents: list[str], mover: str | None) -> ObsDict:
        observations = {}
        for agent in agents:
            seen = self._aec.observe(agent)
            if agent != mover:
                seen["action_mask"] = np.zeros_like(seen["action_mask"])
            observations[agent] = seen
        return observations

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[ObsDict, dict[str, Any]]:
        self._aec.reset(seed=seed, options=options)
        aec = self._aec
        if all(aec.terminations.values()):  # a saved game that is already over
            self.agents = []
            return {}, {}
        self.agents = list(AGENT_NAMES)
        return self._observations(self.agents, aec.agent_selection), {agent: {} for agent in self.agents}

    def step(
        self, actions: dict[str, Any]
    ) -> tuple[ObsDict, dict[str, float], dict[str, bool], dict[str, bool], dict[str, dict[str, Any]]]:
        if not self.agents:
            raise RuntimeError("The match is over: call reset() before step()")
        aec = self._aec
        mover = aec.agent_selection
        if mover not in actions:
            raise ValueError(f"step() needs an action for {mover}, the agent to move")
        aec.step(actions[mover])
        live = self.agents
        over = all(aec.terminations.values())
        rewards = {agent: aec.rewards[agent] for agent in live}
        terminations = dict.fromkeys(live, over)
        truncations = dict.fromkeys(live, False)
        infos = {agent: dict(aec.infos[agent]) for agent in live}
        observations = self._observations(live, None if over else aec.agent_selection)
        self.agents = [] if over else list(live)
        return observations, rewards, terminations, truncations, infos

    def render(self) -> np.ndarray | str | None:
        return self._aec.render()

    def close(self) -> None:
        self._aec.close()
