"""Self-play workers of expert iteration (``tessly-rl train --method search``).

A `SelfPlayWorker` owns its share of the run's games (a `SelfPlayBatch`), a `GuidedSearch`
and a `NetworkEvaluator`, all on its own threads. The learner hands it versioned weights
(`SelfPlayWorker.set_weights`); `SelfPlayWorker.play` steps every game a number of moves,
each move the search's with the network of the latest weights, and returns the games that
finished in it, each whole (`FinishedGame`): every position's network inputs, the search's
improved policy over the legal actions (the policy target), the mover, the version of the
weights that chose the move, and every seat's final value in the mover's frame. Games still
going stay in the worker for the next call.

A worker's games depend only on its seed (`worker_seed`: the run's seed, the worker's index,
the run's resumptions and the worker's restarts) and the weights it is given before each
call, never on its threads nor on the other workers; so the same run gives the same
positions whether its workers are threads of the trainer's process (`LocalWorkers`) or
Ray actors (`tessly_rl.training.ray_workers`).

The module imports no torch: the weights are numpy arrays (`tessly_rl.torch.numpy_weights`).
"""

from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

from ..agents.learned import NumpyNet, own_moves
from ..envs.selfplay import SelfPlayBatch
from ..facts import NUM_AGENTS
from ..observation import network_inputs
from ..search import GuidedSearch, NetworkEvaluator


def worker_seed(seed: int, index: int, epoch: int = 0, restart: int = 0) -> np.random.SeedSequence:
    """The seed of worker `index` of a run seeded `seed`: in the run's `epoch` (0 for a new
    run; a resumed run counts the evaluations its checkpoint holds), after `restart`
    restarts of that worker (one that died)."""
    return np.random.SeedSequence([seed, index, epoch, restart])


def split_games(games: int, workers: int) -> list[int]:
    """The games of each of `workers` workers: `games` split as evenly as whole games go,
    the first workers taking one more. Every worker has at least one."""
    if workers < 1 or games < workers:
        raise ValueError(f"{games} games cannot be split among {workers} workers: each needs at least one")
    return [games // workers + (1 if k < games % workers else 0) for k in range(workers)]


@dataclass
class FinishedGame:
    """One game of self-play, from its first position to its last, as a worker hands it over.

    Per position (n of them): ``board`` (n, 600) uint8 and ``mask`` (n, 4550) uint8, the
    network's board planes and the legal-action mask packed to bits (`numpy.packbits` of
    each row); ``constants`` (n, 88) uint8; ``label`` (n,) the likeliest action of the
    target; ``mover`` (n,) the seat to move; ``version`` (n,) the weights' version that
    searched it; ``values`` (n, 4) float32, every seat's final rank value in the mover's
    frame (the mover first, then in turn order). The targets are the search's improved
    policy over each position's legal actions, in ascending order, as `SearchOutput.root`
    gives them: position i's are ``target_actions[target_offsets[i]:target_offsets[i + 1]]``
    with probabilities ``target_policy`` at the same entries."""

    worker: int
    board: np.ndarray
    constants: np.ndarray
    mask: np.ndarray
    label: np.ndarray
    mover: np.ndarray
    version: np.ndarray
    values: np.ndarray
    target_offsets: np.ndarray
    target_actions: np.ndarray
    target_policy: np.ndarray

    def __len__(self) -> int:
        return int(self.label.shape[0])

    def target(self, i: int) -> tuple[np.ndarray, np.ndarray]:
        """Position i's policy target: its legal actions and their probabilities."""
        span = slice(int(self.target_offsets[i]), int(self.target_offsets[i + 1]))
        return self.target_actions[span], self.target_policy[span]


@dataclass
class PlayResult:
    """What one `SelfPlayWorker.play` call gives back: the games that finished, in the order
    they did, the positions of its games still going (they stay in the worker), and the
    seconds of its search (the evaluator's included) and of stepping the games."""

    worker: int
    games: list[FinishedGame]
    unfinished_positions: int
    search_seconds: float
    env_seconds: float


@dataclass
class _Game:
    """The positions of one game in progress, gathered move by move."""

    board: list[np.ndarray] = field(default_factory=list)
    constants: list[np.ndarray] = field(default_factory=list)
    mask: list[np.ndarray] = field(default_factory=list)
    label: list[int] = field(default_factory=list)
    mover: list[int] = field(default_factory=list)
    version: list[int] = field(default_factory=list)
    actions: list[np.ndarray] = field(default_factory=list)
    policy: list[np.ndarray] = field(default_factory=list)

    def finish(self, worker: int, rewards: np.ndarray) -> FinishedGame:
        movers = np.array(self.mover, np.int8)
        # Seat (mover + k) % 4 is entry k of a position's values.
        seats = (movers[:, None].astype(np.int64) + np.arange(NUM_AGENTS)) % NUM_AGENTS
        return FinishedGame(
            worker=worker,
            board=np.stack(self.board),
            constants=np.stack(self.constants),
            mask=np.stack(self.mask),
            label=np.array(self.label, np.int64),
            mover=movers,
            version=np.array(self.version, np.int64),
            values=np.asarray(rewards, np.float32)[seats],
            target_offsets=np.concatenate([[0], np.cumsum([len(a) for a in self.actions])]).astype(np.int64),
            target_actions=np.concatenate(self.actions).astype(np.int64),
            target_policy=np.concatenate(self.policy).astype(np.float32),
        )


class SelfPlayWorker:
    """`games` self-play games of worker `index`, every move the guided search's with the
    network of the weights last given to `set_weights`, on `threads` threads (the batch's,
    the search's and the evaluator's). `seed` is the worker's own (`worker_seed`); the
    search's settings are the run's (``--search-simulations``, ``--search-root``,
    ``--search-sample-moves``, ``--search-playout-mix``)."""

    def __init__(
        self,
        index: int,
        games: int,
        seed: np.random.SeedSequence,
        *,
        simulations: int = 16,
        root: str = "gumbel",
        sample_moves: int = 4,
        threads: int = 1,
        playout_mix: float = 0.0,
    ) -> None:
        self.index = index
        self.threads = threads
        self.root = root
        self.sample_moves = sample_moves
        reset_seed, search_seed = seed.spawn(2)
        self.rng = np.random.default_rng(search_seed)
        self.search = GuidedSearch(simulations, root=root, threads=threads, playout_mix=playout_mix)
        self.batch = SelfPlayBatch(games, observation="compact", threads=threads)
        self.state = self.batch.reset(seed=int(reset_seed.generate_state(1, np.uint32)[0]))
        self.games = [_Game() for _ in range(games)]
        self.version: int | None = None
        self.evaluator: NetworkEvaluator | None = None

    def set_weights(self, version: int, weights: Mapping[str, np.ndarray]) -> int:
        """Judges the search's leaves with these weights (`numpy_weights` arrays) from the
        next move on; their `version` tags the positions searched with them. Returns it."""
        self.evaluator = NetworkEvaluator(NumpyNet(dict(weights)), threads=self.threads)
        self.version = int(version)
        return self.version

    def pid(self) -> int:
        """The id of the process the worker runs in."""
        return os.getpid()

    def unfinished_positions(self) -> int:
        return sum(len(game.label) for game in self.games)

    def play(self, steps: int) -> PlayResult:
        """Steps every game `steps` moves and returns the games that finished meanwhile."""
        if self.evaluator is None or self.version is None:
            raise RuntimeError("the worker has no weights yet: give them with set_weights first")
        finished: list[FinishedGame] = []
        search_seconds = env_seconds = 0.0
        for _ in range(steps):
            t0 = time.perf_counter()
            actions = self._move()
            t1 = time.perf_counter()
            self.state = self.batch.step(actions)
            env_seconds += time.perf_counter() - t1
            search_seconds += t1 - t0
            for g in np.flatnonzero(self.state.terminated).tolist():
                if self.games[g].label:
                    finished.append(self.games[g].finish(self.index, self.state.rewards[g]))
                self.games[g] = _Game()
        return PlayResult(self.index, finished, self.unfinished_positions(), search_seconds, env_seconds)

    def _move(self) -> np.ndarray:
        """The search's move in every game, its positions kept; the action of each game."""
        obs = self.state.observation
        assert isinstance(obs, dict)
        mask = self.state.legal_action_mask
        assert mask is not None and self.evaluator is not None and self.version is not None
        output = self.search.run(obs, self.evaluator, seed=int(self.rng.integers(2**63)))
        actions = np.asarray(output.action, np.int64).copy()
        if self.root == "puct" and self.sample_moves:
            # PUCT chooses the most visited action; the first moves of each seat are drawn
            # from the visit shares instead, so that self-play games differ.
            for g in np.flatnonzero(own_moves(obs["pieces"]) < self.sample_moves).tolist():
                legal, policy, _ = output.root(g)
                if len(legal):
                    weights = policy.astype(np.float64)
                    actions[g] = int(legal[self.rng.choice(len(legal), p=weights / weights.sum())])
        has = np.flatnonzero(output.action >= 0)
        actions[output.action < 0] = 0
        board, constants = network_inputs(obs)
        n = board.shape[0]
        packed_board = np.packbits(np.asarray(board).reshape(n, -1), axis=1)
        packed_mask = np.packbits(mask, axis=1)
        movers = self.state.current_player
        for g in has.tolist():
            legal, policy, _ = output.root(g)
            game = self.games[g]
            game.board.append(packed_board[g])
            game.constants.append(np.asarray(constants[g], np.uint8))
            game.mask.append(packed_mask[g])
            game.label.append(int(legal[int(np.argmax(policy))]))
            game.mover.append(int(movers[g]))
            game.version.append(self.version)
            game.actions.append(legal.copy())
            game.policy.append(policy.copy())
        return actions


@dataclass
class WorkerSettings:
    """What every worker of a run shares: the search's settings, the moves of a round and
    the threads of each worker; with the run's seed, from which each derives its own."""

    seed: int
    simulations: int
    root: str
    sample_moves: int
    threads: int
    epoch: int = 0
    playout_mix: float = 0.0

    def make(self, index: int, games: int) -> SelfPlayWorker:
        return SelfPlayWorker(
            index,
            games,
            worker_seed(self.seed, index, self.epoch),
            simulations=self.simulations,
            root=self.root,
            sample_moves=self.sample_moves,
            threads=self.threads,
            playout_mix=self.playout_mix,
        )


@dataclass
class WorkerLoss:
    """A worker that died in a round and was started afresh: which, when (seconds since the
    epoch), the unfinished games it held and their positions as of its last report (the
    positions of the round it died in are lost too, at most its games times the round's
    moves), and the error."""

    worker: int
    time: float
    unfinished_games: int
    unfinished_positions: int
    error: str


@dataclass
class RoundResult:
    """A round of every worker: each one's result in worker order (None for a worker that
    died in it), and the losses."""

    results: list[PlayResult | None]
    losses: list[WorkerLoss]

    def games(self) -> list[FinishedGame]:
        """The finished games, in worker order and, within a worker, in the order they ended."""
        return [game for result in self.results if result is not None for game in result.games]


class LocalWorkers:
    """The workers as objects of this process, each `play` call on a thread of its own: the
    search releases the GIL during tree work and numpy during its products, so the workers
    of a round run side by side; but the Python of every move shares the GIL, which limits
    them beyond about two workers of two cores (Ray's actors, processes, scale on). A round
    that takes more than `round_timeout` seconds raises TimeoutError."""

    def __init__(self, settings: WorkerSettings, games: Sequence[int], round_timeout: float = 600.0) -> None:
        self.workers = [settings.make(k, n) for k, n in enumerate(games)]
        self.round_timeout = round_timeout
        self._pool = ThreadPoolExecutor(len(self.workers)) if len(self.workers) > 1 else None

    def __len__(self) -> int:
        return len(self.workers)

    def set_weights(self, version: int, weights: Mapping[str, np.ndarray]) -> None:
        for worker in self.workers:
            worker.set_weights(version, weights)

    def play(self, steps: int) -> RoundResult:
        if self._pool is None:
            return RoundResult([worker.play(steps) for worker in self.workers], [])
        futures = [self._pool.submit(worker.play, steps) for worker in self.workers]
        deadline = time.monotonic() + self.round_timeout
        try:
            results: list[PlayResult | None] = [
                future.result(timeout=max(0.0, deadline - time.monotonic())) for future in futures
            ]
        except TimeoutError:
            raise TimeoutError(f"the self-play workers took more than {self.round_timeout:g} s for a round") from None
        return RoundResult(results, [])

    def close(self) -> None:
        """Stops the threads; a round still running (one that timed out) is left to end alone."""
        if self._pool is not None:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._pool = None
