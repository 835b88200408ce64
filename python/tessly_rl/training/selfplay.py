"""Self-play workers of expert iteration (``tessly-rl train --method search``).

A `SelfPlayWorker` owns its share of the run's games (a `SelfPlayBatch`), a `GuidedSearch`
and a `NetworkEvaluator`, all on its own threads. The learner hands it versioned weights
(`SelfPlayWorker.set_weights`); `SelfPlayWorker.play` steps every game a number of moves,
each move the search's with the network of the latest weights, and returns the games that
finished in it, each whole (`FinishedGame`): every position's network inputs, the search's
improved policy over the legal actions (the policy target), the mover, the version of the
weights that chose the move, and every seat's final value in the mover's frame. Games still
going stay in the worker for the next call.

With a league (``league``, `tessly_rl.training.league`), a share of the games (each drawn
as it starts) seats one of the league's opponents at 1 to 3 of its seats, also drawn: the
networks batched over every game where they move (one forward pass per network), the
native policies chosen by the engine. Only the positions of the search's own seats are
kept; their value targets are still every seat's final value.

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

from ..agents.learned import NumpyNet, PolicyAgent, own_moves
from ..envs.selfplay import SelfPlayBatch
from ..facts import NUM_AGENTS
from ..observation import network_inputs
from ..search import GuidedSearch, NetworkEvaluator
from .config import TrainConfig
from .league import PAST, PAST_PREFIX, check_league, is_network

# The run's settings as `TrainConfig` has them by default: the workers' defaults too.
_DEFAULTS = TrainConfig()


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

    Per position (n of them): ``board`` (n, 600) uint8, the network's board planes packed
    to bits (`numpy.packbits` of each row), and ``mask`` (n, 4550) uint8, the legal actions
    packed as the batch writes them (action a at bit a % 8 of byte a // 8: `numpy.unpackbits`
    with ``bitorder="little"``); ``constants`` (n, 88) uint8; ``label`` (n,) the likeliest action of the
    target; ``mover`` (n,) the seat to move; ``version`` (n,) the weights' version that
    searched it; ``values`` (n, 4) float32, every seat's final rank value in the mover's
    frame (the mover first, then in turn order). The targets are the search's improved
    policy over each position's legal actions, in ascending order, as `SearchOutput.root`
    gives them: position i's are ``target_actions[target_offsets[i]:target_offsets[i + 1]]``
    with probabilities ``target_policy`` at the same entries. A league game names its
    ``opponent`` (a league name, ``past:NNNN`` for a checkpoint) and the seats it played,
    ``opponent_seats`` (4,) bool, whose positions are not among the game's; a game of pure
    self-play has opponent "" and no such seat."""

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
    opponent: str = ""
    opponent_seats: np.ndarray = field(default_factory=lambda: np.zeros(NUM_AGENTS, np.bool_))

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

    def finish(self, worker: int, rewards: np.ndarray, opponent: str, opponent_seats: np.ndarray) -> FinishedGame:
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
            opponent=opponent,
            opponent_seats=opponent_seats.copy(),
        )


class SelfPlayWorker:
    """`games` self-play games of worker `index`, every move the guided search's with the
    network of the weights last given to `set_weights`, on `threads` threads (the batch's,
    the search's and the evaluator's). `seed` is the worker's own (`worker_seed`); the
    search's settings are the run's (``--search-simulations``, ``--search-root``,
    ``--search-sample-moves``, ``--search-playout-mix``), by default `TrainConfig`'s.

    ``league`` (checked names, `tessly_rl.training.league`) seats its opponents in a
    ``league_share`` of the games; its networks play once `set_networks` has given their
    weights (a game that draws "past" before any checkpoint is given is pure self-play)."""

    def __init__(
        self,
        index: int,
        games: int,
        seed: np.random.SeedSequence,
        *,
        simulations: int = _DEFAULTS.search_simulations,
        root: str = _DEFAULTS.search_root,
        sample_moves: int = _DEFAULTS.search_sample_moves,
        threads: int = 1,
        playout_mix: float = _DEFAULTS.search_playout_mix,
        evaluator_depth: int | None = _DEFAULTS.search_evaluator_depth,
        max_children: int = _DEFAULTS.search_max_children,
        league: Sequence[str] = _DEFAULTS.league,
        league_share: float = _DEFAULTS.league_share,
    ) -> None:
        self.index = index
        self.threads = threads
        self.root = root
        self.sample_moves = sample_moves
        # A third stream for the league's draws: the first two, and so pure self-play, stay
        # what they were without one.
        reset_seed, search_seed, league_seed = seed.spawn(3)
        self.rng = np.random.default_rng(search_seed)
        self.search = GuidedSearch(
            simulations,
            root=root,
            threads=threads,
            playout_mix=playout_mix,
            evaluator_depth=evaluator_depth,
            max_children=max_children,
        )
        self.batch = SelfPlayBatch(games, observation="compact", threads=threads, legal_actions="packed")
        self.state = self.batch.reset(seed=int(reset_seed.generate_state(1, np.uint32)[0]))
        self.games = [_Game() for _ in range(games)]
        self.version: int | None = None
        self.evaluator: NetworkEvaluator | None = None
        self.league = check_league(tuple(league))
        if not 0.0 <= league_share <= 1.0:
            raise ValueError(f"league_share must be between 0 and 1, not {league_share!r}")
        self.league_share = float(league_share)
        draws_seed, agents_seed = league_seed.spawn(2)
        self.league_rng = np.random.default_rng(draws_seed)
        self._agents_seed = int(agents_seed.generate_state(1, np.uint32)[0])
        self.networks: dict[str, PolicyAgent] = {}
        # Each game's opponent (None: pure self-play) and its seats; drawn as a game starts
        # (at its first move, so that the networks given before it count).
        self.opponent: list[str | None] = [None] * games
        self.opponent_seats = np.zeros((games, NUM_AGENTS), np.bool_)
        self._drawn = np.zeros(games, np.bool_)

    def set_weights(self, version: int, weights: Mapping[str, np.ndarray]) -> int:
        """Judges the search's leaves with these weights (`numpy_weights` arrays) from the
        next move on; their `version` tags the positions searched with them. Returns it."""
        self.evaluator = NetworkEvaluator(NumpyNet(dict(weights)), threads=self.threads)
        self.version = int(version)
        return self.version

    def set_networks(self, networks: Mapping[str, Mapping[str, np.ndarray]]) -> list[str]:
        """Adds (or replaces) the league's networks by name (``learned``, ``policy:PATH``,
        ``past:NNNN`` for the run's checkpoint NNNN), each given as `NumpyNet.arrays`; the
        games that start from now on may draw them. Returns every network name held."""
        for name, arrays in networks.items():
            self.networks[name] = PolicyAgent(NumpyNet(dict(arrays)), name, seed=self._agents_seed)
        return sorted(self.networks)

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
                    opponent = self.opponent[g] or ""
                    game = self.games[g].finish(self.index, self.state.rewards[g], opponent, self.opponent_seats[g])
                    finished.append(game)
                self.games[g] = _Game()
                self._drawn[g] = False
        return PlayResult(self.index, finished, self.unfinished_positions(), search_seconds, env_seconds)

    def _draw(self, g: int) -> None:
        """Game g's opponent and its seats, as the game starts: with probability
        ``league_share`` one of the league's names (for "past" one of the checkpoints given,
        or none while there is none), at 1 to 3 seats drawn at random."""
        self.opponent[g] = None
        self.opponent_seats[g] = False
        rng = self.league_rng
        if rng.random() >= self.league_share:
            return
        name = self.league[int(rng.integers(len(self.league)))]
        if name == PAST:
            past = sorted(key for key in self.networks if key.startswith(PAST_PREFIX))
            if not past:
                return
            name = past[int(rng.integers(len(past)))]
        seats = rng.choice(NUM_AGENTS, size=int(rng.integers(1, NUM_AGENTS)), replace=False)
        self.opponent[g] = name
        self.opponent_seats[g, seats] = True

    def _move(self) -> np.ndarray:
        """The move in every game: the search's, its positions kept, where one of the
        search's seats is to move, else the league opponent's. The action of each game."""
        obs = self.state.observation
        assert isinstance(obs, dict)
        packed = self.state.packed_mask
        assert packed is not None and self.evaluator is not None and self.version is not None
        movers = self.state.current_player
        n = len(movers)
        theirs = np.zeros(n, np.bool_)
        if self.league:
            for g in np.flatnonzero(~self._drawn).tolist():
                self._draw(g)
                self._drawn[g] = True
            theirs = self.opponent_seats[np.arange(n), movers]
        # The search's games: all of them in pure self-play, whose roots so stay the batch's.
        mine = np.flatnonzero(~theirs)
        roots = obs if mine.size == n else {key: value[mine] for key, value in obs.items()}
        search_seed = int(self.rng.integers(2**63))
        actions = np.zeros(n, np.int64)
        board, constants = network_inputs(obs)
        if mine.size:
            self._search_moves(roots, mine, search_seed, board, constants, packed, movers, actions)
        if theirs.any():
            self._opponent_moves(np.flatnonzero(theirs), obs, board, constants, packed, actions)
        return actions

    def _search_moves(
        self,
        roots: dict[str, np.ndarray],
        games: np.ndarray,
        seed: int,
        board: np.ndarray,
        constants: np.ndarray,
        packed: np.ndarray,
        movers: np.ndarray,
        actions: np.ndarray,
    ) -> None:
        """The search's moves in `games` (root i is game ``games[i]``) into `actions`, and
        their positions kept."""
        assert self.evaluator is not None and self.version is not None
        output = self.search.run(roots, self.evaluator, seed=seed)
        chosen = np.asarray(output.action, np.int64).copy()
        if self.root == "puct" and self.sample_moves:
            # PUCT chooses the most visited action; the first moves of each seat are drawn
            # from the visit shares instead, so that self-play games differ.
            for i in np.flatnonzero(own_moves(roots["pieces"]) < self.sample_moves).tolist():
                legal, policy, _ = output.root(i)
                if len(legal):
                    weights = policy.astype(np.float64)
                    chosen[i] = int(legal[self.rng.choice(len(legal), p=weights / weights.sum())])
        has = np.flatnonzero(output.action >= 0)
        chosen[output.action < 0] = 0
        actions[games] = chosen
        rows = games[has]
        packed_board = np.packbits(np.asarray(board).reshape(board.shape[0], -1)[rows], axis=1)
        for k, i in enumerate(has.tolist()):
            g = int(games[i])
            legal, policy, _ = output.root(i)
            game = self.games[g]
            game.board.append(packed_board[k])
            game.constants.append(np.asarray(constants[g], np.uint8))
            game.mask.append(packed[g].copy())
            game.label.append(int(legal[int(np.argmax(policy))]))
            game.mover.append(int(movers[g]))
            game.version.append(self.version)
            game.actions.append(legal.copy())
            game.policy.append(policy.copy())

    def _opponent_moves(
        self,
        games: np.ndarray,
        obs: dict[str, np.ndarray],
        board: np.ndarray,
        constants: np.ndarray,
        packed: np.ndarray,
        actions: np.ndarray,
    ) -> None:
        """The league opponents' moves in `games` into `actions`: each network's in one
        forward pass over its games, each native policy's in one native call over its games
        (on the batch's threads, the GIL released)."""
        names = [self.opponent[g] for g in games.tolist()]
        for name in sorted({name for name in names if name is not None}):
            rows = games[[k for k, other in enumerate(names) if other == name]]
            if is_network(name):
                agent = self.networks.get(name)
                if agent is None:
                    raise RuntimeError(f"the worker has no weights of the league's network {name!r}")
                mask = np.unpackbits(packed[rows], axis=1, bitorder="little").view(np.bool_)
                logits, _ = agent.net.forward(board[rows], constants[rows], threads=self.threads)
                actions[rows] = agent.pick(logits, board[rows], constants[rows], mask)
                continue
            which = np.zeros(len(actions), np.bool_)
            which[rows] = True
            seed = int(self.league_rng.integers(2**31))
            chosen = self.batch.teacher_actions(name, seed=seed, which=which)[rows]
            actions[rows] = np.where(chosen >= 0, chosen, 0)


@dataclass
class WorkerSettings:
    """What every worker of a run shares: the search's settings, the moves of a round and
    the threads of each worker; with the run's seed, from which each derives its own."""

    seed: int = _DEFAULTS.seed
    simulations: int = _DEFAULTS.search_simulations
    root: str = _DEFAULTS.search_root
    sample_moves: int = _DEFAULTS.search_sample_moves
    threads: int = 1
    epoch: int = 0
    playout_mix: float = _DEFAULTS.search_playout_mix
    evaluator_depth: int | None = _DEFAULTS.search_evaluator_depth
    max_children: int = _DEFAULTS.search_max_children
    league: tuple[str, ...] = _DEFAULTS.league
    league_share: float = _DEFAULTS.league_share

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
            evaluator_depth=self.evaluator_depth,
            max_children=self.max_children,
            league=self.league,
            league_share=self.league_share,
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

    def set_networks(self, networks: Mapping[str, Mapping[str, np.ndarray]]) -> None:
        """Gives every worker the league's networks (`SelfPlayWorker.set_networks`)."""
        for worker in self.workers:
            worker.set_networks(networks)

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
