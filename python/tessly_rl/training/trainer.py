"""The trainer behind ``tessly-rl train`` and ``tessly_rl.training.trainer.train(...)`` (extra "train").

It learns by imitation with the learner in control (DAgger): games of the learner, at a
seat drawn per episode, against native opponents, step in batches; in every position
the learner is to move, a native teacher's choice is the label, and the move actually
played is the teacher's with probability ``beta`` (which falls from 1 as training goes
on) and else the learner's own sample. So the learner is taught in the positions that
its own play reaches, which plain behaviour cloning never shows it. Labels come from the
batch itself (``teacher_actions``) with no Python per move; the value head learns the
learner's final rank value in each game. Every ``eval_minutes`` the learner plays
``eval_matches`` matches against three greedy agents, balanced over the four seats, and
the trainer writes a checkpoint, the numpy weights, a JSON-lines log and a learning curve;
each evaluation's weights, kept as ``checkpoints/NNNN.npz``, and the latest earlier ones are
also rated against a fixed ladder of agents whose ratings were measured once
(`evaluation.LadderRating`), so that the ratings of the whole run are on one scale.

With ``method="search"`` it learns by expert iteration instead: games batched natively
(`SelfPlayBatch`) in which every move of every seat is the guided search's
(`tessly_rl.search.GuidedSearch`) with the current network judging its leaves. The
search's improved policy over the root's legal actions is the policy target, and the
value head, with four outputs, learns the final rank values of all four seats in the
mover's frame. The games are played by ``workers`` self-play workers
(`tessly_rl.training.selfplay`), threads of this process or Ray actors, each with its share
of the games: every round the learner hands them the network's weights (its version is the
number of updates so far), each plays ``round_moves`` moves of all its games, and the games
that finished go to the replay buffer whole, in worker order, before the updates owed to
them. With a league (``league``), a ``league_share`` of the games seat other opponents
(the run's checkpoints, other networks, native agents) at some of their seats, and only
the search's seats are learned from. The evaluations, files, resumption and schedule are
the same.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import os
import re
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import torch
from gymnasium.vector import AutoresetMode

from .._files import atomic_write
from ..agents.baselines import greedy_key
from ..agents.learned import NumpyNet, PolicyAgent
from ..agents.registry import parse_agent
from ..envs.vector import VectorEnv
from ..facts import BOARD_PLANES, BOARD_SIZE, NATIVE_POLICIES, NUM_ACTIONS, NUM_AGENTS, NUM_CONSTANTS
from ..observation import network_inputs
from ..rating.ladder import Anchors
from ..search.core import MAX_EVALUATOR_DEPTH
from ..torch import (
    LegalCategorical,
    TesslyNet,
    export_numpy,
    load_checkpoint,
    numpy_weights,
    save_checkpoint,
    split_observation,
)
from .config import METHODS, SEARCH_ROOTS
from .config import TrainConfig as TrainConfig  # defined without torch, for the command line
from .curves import curve_png as curve_png  # the run's curve.png, drawn without torch
from .evaluation import (
    CHECKPOINTS_DIR,
    LADDER_NAME,
    LadderRating,
    checkpoint_name,
    seat_balanced,
    seeded_network_policy,
)
from .league import PAST, check_league, is_network, network_arrays, past_name
from .ray_workers import LOCAL, RayWorkers, import_ray
from .selfplay import FinishedGame, LocalWorkers, RoundResult, WorkerLoss, WorkerSettings, split_games

CHECKPOINT_NAME = "checkpoint.pt"
WEIGHTS_NAME = "policy.npz"
LOG_NAME = "log.jsonl"
CURVE_NAME = "curve.png"
# The opponent name of the run's own network, as at its latest checkpoint.
SELF_OPPONENT = "self"


class SaveError(OSError):
    """A file of the run could not be written (a full disk, say); the message names the
    file and the cause, and the files written before are as they were."""


# The temporary files that `atomic_write` makes beside the run's files: ".NAME.XXXXXXXX.tmp",
# and beside the evaluations' weights in CHECKPOINTS_DIR.
_OWN_FILES = (CHECKPOINT_NAME, WEIGHTS_NAME, LOG_NAME, CURVE_NAME, LADDER_NAME)
_TEMPORARY = re.compile(r"\.(?:" + "|".join(re.escape(n) for n in _OWN_FILES) + r")\.[^/]+\.tmp")
_CHECKPOINT_TEMPORARY = re.compile(r"\.\d{4,}\.npz\.[^/]+\.tmp")


def remove_stale_temporaries(out: str) -> list[str]:
    """Removes from `out` the temporary files that writes of a run's own files left when
    the process died mid-write, and returns their names: regular files of that naming only
    (no links, no directories, nothing else). A run writing into the same directory at
    that moment would lose its write; two runs never share an output directory."""
    removed: list[str] = []
    for folder, pattern, prefix in (
        (out, _TEMPORARY, ""),
        (os.path.join(out, CHECKPOINTS_DIR), _CHECKPOINT_TEMPORARY, CHECKPOINTS_DIR + "/"),
    ):
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            if pattern.fullmatch(entry.name) and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)
                    removed.append(prefix + entry.name)
    return removed


def strongest_policy() -> str:
    """The strongest native policy this build offers as a teacher."""
    for name in ("mcts", "lookahead", "greedy"):
        if name in NATIVE_POLICIES:
            return name
    return "greedy"


def widened_value_head(state: dict[str, torch.Tensor]) -> dict[str, torch.Tensor]:
    """The weights of a one-output value head's network with a four-output head that says
    the same: the mover's output is the old one, v, and each other seat's is (2 - v) / 3,
    the rest of the match's rank values shared evenly (as the search completes a one-output
    head's values), so a warm start keeps the value head's hidden layer and what it knew."""
    weight, bias = state["value_out.weight"], state["value_out.bias"]
    widened = dict(state)
    widened["value_out.weight"] = torch.cat([weight, *[-weight / 3.0] * (NUM_AGENTS - 1)])
    widened["value_out.bias"] = torch.cat([bias, *[(2.0 - bias) / 3.0] * (NUM_AGENTS - 1)])
    return widened


class Snapshot:
    """The run's own network as a batched opponent, frozen between checkpoints: made from
    the network as the run starts (or resumes), and replaced by the weights just written
    at every save, so that the learner plays its latest snapshot."""

    takes_game = False
    name = SELF_OPPONENT

    def __init__(self, net: TesslyNet) -> None:
        self.agent = PolicyAgent(NumpyNet(numpy_weights(net)), SELF_OPPONENT)

    def update(self, net: TesslyNet) -> None:
        self.agent = PolicyAgent(NumpyNet(numpy_weights(net)), SELF_OPPONENT)

    def act_batch(self, observations: dict[str, np.ndarray], mask: np.ndarray) -> np.ndarray:
        return self.agent.act_batch(observations, mask)


def native_bf16() -> bool:
    """Whether this CPU computes bfloat16 natively (oneDNN's check: AVX-512 with its
    bfloat16 instructions, or AMX), which is when the trainer's updates run in bfloat16 by
    default; elsewhere autocast would emulate it, slower than float32."""
    check = getattr(torch.ops.mkldnn, "_is_mkldnn_bf16_supported", None)
    try:
        return bool(check()) if check is not None else False
    except RuntimeError:
        return False


def _resolve(name: str, role: str = "teacher") -> str:
    """An agent name of the run ("auto": `strongest_policy`); a teacher must label a whole
    batch (a native policy, or an agent with a batched teacher such as "guided")."""
    name = strongest_policy() if name == "auto" else name
    spec = parse_agent(name, f" as the {role}")
    if role == "teacher" and spec.entry.native is None and spec.entry.teacher is None:
        raise ValueError(f"The teacher labels whole batches, and {name!r} cannot")
    return name


# The greedy rule's key of every action index, to which labels add noise below 1.
_GREEDY_KEY = greedy_key(np.arange(NUM_ACTIONS)).astype(np.float32)


def greedy_labels(mask: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """The greedy policy's choice in every row of a (B, 36400) mask, ties at random; -1
    for a row without a legal action. For batches that cannot label moves themselves."""
    key = np.where(mask, _GREEDY_KEY + rng.random(mask.shape, dtype=np.float32), -1.0)
    labels = key.argmax(axis=1)
    return np.where(mask.any(axis=1), labels, -1)


def teacher_labels(
    env: Any, name: str, mask: np.ndarray, rng: np.random.Generator, simulations: int = 100
) -> np.ndarray:
    """The teacher's action in every game of `env` (-1 where none), from the batch when it
    can say, otherwise (greedy only) from the mask. An "mcts" teacher searches
    `simulations` per label."""
    if hasattr(env, "teacher_actions"):
        spec = parse_agent(name)
        # The name's own budget ("mcts:200") wins over the run's default.
        budget = {"simulations": simulations, **spec.budget} if "simulations" in spec.entry.budget else {}
        return np.asarray(env.teacher_actions(name, seed=int(rng.integers(2**31)), **budget), dtype=np.int64)
    if name != "greedy":
        raise ValueError(f"This build cannot label moves with the {name!r} policy")
    return greedy_labels(mask, rng)


class ReplayBuffer:
    """A ring of the learner's positions: board planes and legal masks packed to bits (the
    masks as the batches pack them, action a at bit a % 8 of byte a // 8), the constants,
    the teacher's action and the final value (NaN until the game ends).

    With ``value_outputs=4`` (expert iteration) the value is every seat's, in the mover's
    frame, and each slot also keeps its policy target: the improved policy of the search
    over the root's legal actions, as (actions, probabilities); its label is the target's
    likeliest action. Those positions come in finished games, whole (`add_game`)."""

    def __init__(self, capacity: int, value_outputs: int = 1) -> None:
        self.capacity = capacity
        self.value_outputs = value_outputs
        self.targets: list[tuple[np.ndarray, np.ndarray] | None] = [None] * capacity if value_outputs > 1 else []
        self.board = np.zeros((capacity, BOARD_SIZE * BOARD_SIZE * BOARD_PLANES // 8), np.uint8)
        self.mask = np.zeros((capacity, NUM_ACTIONS // 8), np.uint8)
        self.constants = np.zeros((capacity, NUM_CONSTANTS), np.uint8)
        self.label = np.zeros(capacity, np.int64)
        self.value = np.full((capacity, value_outputs) if value_outputs > 1 else capacity, np.nan, np.float32)
        self.size = 0
        self.next = 0

    def add(self, board: np.ndarray, constants: np.ndarray, mask: np.ndarray, label: np.ndarray) -> np.ndarray:
        """Stores rows and returns their slots."""
        n = len(label)
        slots = (self.next + np.arange(n)) % self.capacity
        self.board[slots] = np.packbits(board.reshape(n, -1), axis=1)
        self.mask[slots] = np.packbits(mask, axis=1, bitorder="little")
        self.constants[slots] = constants
        self.label[slots] = label
        self.value[slots] = np.nan
        self.next = int((self.next + n) % self.capacity)
        self.size = min(self.capacity, self.size + n)
        return slots

    def add_game(self, game: FinishedGame) -> np.ndarray:
        """Stores a finished game of self-play whole (positions, policy targets, every
        seat's final values) and returns its slots."""
        n = len(game)
        slots = (self.next + np.arange(n)) % self.capacity
        self.board[slots] = game.board
        self.mask[slots] = game.mask
        self.constants[slots] = game.constants
        self.label[slots] = game.label
        self.value[slots] = game.values
        for i, slot in enumerate(slots.tolist()):
            actions, policy = game.target(i)
            self.targets[slot] = (actions, policy)
        self.next = int((self.next + n) % self.capacity)
        self.size = min(self.capacity, self.size + n)
        return slots

    def sample_rows(self, n: int, rng: np.random.Generator) -> np.ndarray:
        rows: np.ndarray = rng.integers(self.size, size=n)
        return rows

    def target_entries(self, rows: np.ndarray) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """The policy targets of `rows` as flat (row in the batch, action, probability)."""
        parts = [self.targets[row] for row in rows.tolist()]
        if any(part is None for part in parts):
            raise RuntimeError("a sampled position has no policy target")
        kept = [part for part in parts if part is not None]
        counts = np.array([len(actions) for actions, _ in kept], np.int64)
        batch_rows = np.repeat(np.arange(len(kept)), counts)
        actions = np.concatenate([actions for actions, _ in kept])
        probabilities = np.concatenate([p for _, p in kept])
        return torch.from_numpy(batch_rows), torch.from_numpy(actions), torch.from_numpy(probabilities)

    def sample(self, n: int, rng: np.random.Generator, rows: np.ndarray | None = None) -> tuple[torch.Tensor, ...]:
        rows = rng.integers(self.size, size=n) if rows is None else rows
        board = np.unpackbits(self.board[rows], axis=1).reshape(n, BOARD_SIZE, BOARD_SIZE, BOARD_PLANES)
        mask = np.unpackbits(self.mask[rows], axis=1, bitorder="little").view(np.bool_)
        return (
            torch.from_numpy(board),
            torch.from_numpy(self.constants[rows].astype(np.float32)),
            torch.from_numpy(mask),
            torch.from_numpy(self.label[rows]),
            torch.from_numpy(self.value[rows]),
        )


@dataclass
class Timings:
    """Seconds spent in each part of training, for the log and the benchmark."""

    env: float = 0.0  # stepping the batches and labelling moves
    # The guided search's moves of self-play, its evaluator included (stepping the
    # self-play games counts in `env`); both summed over the self-play workers.
    search: float = 0.0
    forward: float = 0.0  # the network's forward passes (acting and training)
    distribution: float = 0.0  # the masked distribution: build, sample, log-probabilities
    backward: float = 0.0  # backward pass and optimiser step
    evaluation: float = 0.0

    def as_dict(self) -> dict[str, float]:
        return {k: round(v, 3) for k, v in dataclasses.asdict(self).items()}


def choose(net: TesslyNet, obs: Any, mask: np.ndarray, sample: bool, generator: torch.Generator | None) -> np.ndarray:
    """The network's action in every row: its likeliest legal action, or a sample."""
    with torch.no_grad():
        board, constants = split_observation(obs)
        logits, _ = net(board, constants)
        dist = LegalCategorical(logits, torch.from_numpy(mask))
        actions = dist.sample(generator) if sample else dist.mode()
    result: np.ndarray = actions.numpy()
    return result


def evaluate(
    net: TesslyNet,
    matches: int = 200,
    *,
    opponent: str = "greedy",
    seed: int = 12345,
    threads: int = 1,
) -> dict[str, Any]:
    """The network against three `opponent`s: the mean rank value (1 first, 0 last) over
    `matches` matches, a quarter of them from each seat, its standard error, and the mean
    by seat. It plays as a seeded network agent does (`seeded_network_policy`: sampled
    opening moves, then its likeliest legal action), from `seed`."""
    net.eval()

    def logits_of(obs: dict[str, np.ndarray]) -> np.ndarray:
        with torch.no_grad():
            logits, _ = net(*split_observation(obs))
        result: np.ndarray = logits.numpy()
        return result

    return seat_balanced(
        seeded_network_policy(logits_of, seed),
        matches,
        opponent=opponent,
        seed=seed,
        threads=threads,
    )


class Trainer:
    """One training run; `run` trains for ``config.minutes`` and returns the last evaluation."""

    def __init__(self, config: TrainConfig) -> None:
        self.config = config
        if config.eval_matches % NUM_AGENTS or config.final_eval_matches % NUM_AGENTS:
            raise ValueError(f"evaluation matches must be multiples of {NUM_AGENTS}")
        if config.games < 1 or config.threads < 1 or config.minutes < 0:
            raise ValueError("games and threads must be at least 1, and minutes 0 or more")
        if not config.eval_minutes > 0:
            # With no time between evaluations, the run would evaluate and never train.
            raise ValueError("eval_minutes must be more than 0")
        if config.method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, not {config.method!r}")
        if config.search_root not in SEARCH_ROOTS:
            raise ValueError(f"search_root must be one of {', '.join(SEARCH_ROOTS)}, not {config.search_root!r}")
        if config.search_simulations < 1 or config.search_sample_moves < 0:
            raise ValueError("search_simulations must be at least 1, and search_sample_moves 0 or more")
        if not 0 <= config.search_max_children <= NUM_ACTIONS or not (
            config.search_evaluator_depth is None or 0 <= config.search_evaluator_depth <= MAX_EVALUATOR_DEPTH
        ):
            raise ValueError(
                f"search_max_children must be in 0..{NUM_ACTIONS}, and search_evaluator_depth None or in "
                f"0..{MAX_EVALUATOR_DEPTH}"
            )
        if config.workers < 1 or config.round_moves < 1:
            raise ValueError("workers and round_moves must be at least 1")
        if config.method != "search" and (config.ray is not None or config.workers != 1):
            raise ValueError(
                f"--ray and --workers run the self-play workers of --method search; --method {config.method} has none"
            )
        if config.method == "search" and config.games < config.workers:
            raise ValueError(f"--games {config.games} cannot be split among {config.workers} workers")
        if config.league and config.method != "search":
            raise ValueError(
                f"--league seats opponents in the self-play of --method search, not --method {config.method}"
            )
        if not 0.0 <= config.league_share <= 1.0:
            raise ValueError(f"league_share must be between 0 and 1, not {config.league_share!r}")
        league = check_league(tuple(config.league))
        # The league's own networks, read now so that a file that cannot be read fails at once.
        self.league_networks = {name: network_arrays(name) for name in league if name != PAST and is_network(name)}
        if config.ray is not None:
            import_ray()  # refused now, before the run's files are touched, when Ray is missing
        if config.init is not None and config.resume is not None:
            raise ValueError("--init starts a new run from a network, --resume continues one: give one of them")
        # The ladder's anchors a resumed run was rated against (read with its checkpoint).
        self._resumed_anchors: Anchors | None = None
        self.searching = config.method == "search"
        # Expert iteration learns every seat's value; imitation the mover's alone.
        self.value_outputs = 4 if self.searching else 1
        if self.searching:
            self.teacher = (
                f"guided search, {config.search_simulations} simulations, {config.search_root} root, "
                f"playout mix {config.search_playout_mix:g}"
            )
            if config.search_evaluator_depth is not None:
                self.teacher += f", network to depth {config.search_evaluator_depth}"
            if config.search_max_children:
                self.teacher += f", {config.search_max_children} children a node"
            if config.league:
                self.teacher += f"; league {','.join(config.league)} in {config.league_share:g} of the games"
            self.opponents: list[str] = []
        else:
            self.teacher = _resolve(config.teacher)
            self.opponents = [
                name if name == SELF_OPPONENT else _resolve(name, "opponent") for name in config.opponents
            ]
        torch.set_num_threads(config.threads)
        self.bf16 = native_bf16() if config.bf16 is None else config.bf16
        torch.manual_seed(config.seed)
        self.rng = np.random.default_rng(config.seed)
        self.generator = torch.Generator().manual_seed(config.seed)
        os.makedirs(config.out, exist_ok=True)
        self.elapsed = 0.0  # training seconds so far, over every resumed run
        self.samples = 0
        self.updates = 0
        self.history: list[dict[str, Any]] = []
        # The self-play workers lost and restarted, each with the number of evaluations
        # before it: lines of the log between the evaluations', kept apart from `history`.
        self.worker_events: list[tuple[int, dict[str, Any]]] = []
        # The last checkpoint written, or resumed from: (path, training seconds, positions, wall time).
        self.last_checkpoint: tuple[str, float, int, float] | None = None
        # What the run starts from, said once in the log and by the command line.
        self.notes: list[str] = []
        if config.resume:
            self.net, self.optimizer = self._resume(config.resume)
        else:
            if config.init is not None:
                self.net = self._warm_start(config.init)
            else:
                self.net = TesslyNet(config.conv_channels, config.conv_layers, config.value_hiddens, self.value_outputs)
            self.optimizer = torch.optim.Adam(self.net.parameters(), lr=config.learning_rate)
        remove_stale_temporaries(config.out)
        self.rating = LadderRating(
            config.out,
            config.ladder,
            ladder_matches=config.ladder_matches,
            matches=config.rating_matches,
            checkpoints=config.rating_checkpoints,
            seed=config.seed,
            workers=config.threads,
            resumed=self._resumed_anchors,
        )
        self.notes += self.rating.notes
        self.buffer = ReplayBuffer(config.buffer_size, self.value_outputs)
        self.timings = Timings()
        self.snapshot = Snapshot(self.net) if SELF_OPPONENT in self.opponents else None
        self.envs: list[VectorEnv] = [] if self.searching else self._make_envs()
        # The self-play workers of a search run while it runs, and the weights' version
        # they have (None before the first broadcast).
        self.workers: LocalWorkers | RayWorkers | None = None
        self.version: int | None = None

    def make_workers(self) -> LocalWorkers | RayWorkers:
        """The run's self-play workers, each with its share of the games and of the threads
        (or, on Ray, of the CPUs); seeded by the run's seed, worker index and the
        evaluations done so far (so a resumed run plays new games)."""
        c = self.config
        settings = WorkerSettings(
            seed=c.seed,
            simulations=c.search_simulations,
            root=c.search_root,
            sample_moves=c.search_sample_moves,
            threads=max(1, c.threads // c.workers),
            epoch=len(self.history),
            playout_mix=c.search_playout_mix,
            evaluator_depth=c.search_evaluator_depth,
            max_children=c.search_max_children,
            league=tuple(c.league),
            league_share=c.league_share,
        )
        games = split_games(c.games, c.workers)
        workers: LocalWorkers | RayWorkers
        if c.ray is None:
            workers = LocalWorkers(settings, games)
        else:
            local = c.ray == LOCAL
            cpus = max(c.threads, c.workers) if local else None
            workers = RayWorkers(settings, games, address=c.ray, local_cpus=cpus)
        networks = dict(self.league_networks)
        if PAST in c.league:
            # A resumed run's checkpoints so far, as their files hold them.
            for index in range(len(self.history)):
                path = os.path.join(c.out, checkpoint_name(index))
                if os.path.isfile(path):
                    networks[past_name(index)] = NumpyNet.load(path).arrays()
        if networks:
            workers.set_networks(networks)
        return workers

    def _warm_start(self, path: str) -> TesslyNet:
        """A network of the sizes of the one at `path` (a checkpoint or .npz weights) with
        its weights, and a value head of the method's outputs: the file's when it has as
        many, else a fresh one. ValueError naming the file for one that cannot be read."""
        if path.endswith(".npz"):
            source = NumpyNet.load(path)
            hyper = dict(source.hyper)
            state = {name: torch.from_numpy(np.array(value)) for name, value in source.w.items()}
        else:
            loaded, _ = load_checkpoint(path)
            hyper = dict(loaded.hyper)
            state = loaded.state_dict()
        own = hyper.get("value_outputs", 1)
        hyper["value_outputs"] = self.value_outputs
        net = TesslyNet(**hyper)
        if own == self.value_outputs:
            net.load_state_dict(state)
            self.notes.append(f"warm start from {path}: all its weights")
        elif own == 1 and self.value_outputs == NUM_AGENTS:
            net.load_state_dict(widened_value_head(state), strict=True)
            self.notes.append(
                f"warm start from {path}: all its weights; its one-output value head becomes the mover's output, "
                "and the other seats' outputs start as the rest of the match's total shared evenly"
            )
        else:
            kept = {name: value for name, value in state.items() if not name.startswith("value_")}
            net.load_state_dict(kept, strict=False)
            self.notes.append(
                f"warm start from {path}: its convolutions and policy head; its value head has {own} output(s), "
                f"so the {self.value_outputs}-output value head starts fresh"
            )
        return net

    def _resume(self, path: str) -> tuple[TesslyNet, torch.optim.Optimizer]:
        """The network and optimiser of the checkpoint at `path`, with the run's counters;
        ValueError naming the file and the fault for one that cannot be resumed."""
        net, meta = load_checkpoint(path)
        if net.hyper["value_outputs"] != self.value_outputs:
            raise ValueError(
                f"Cannot resume from the checkpoint {path!r}: its value head has {net.hyper['value_outputs']} "
                f"output(s), and --method {self.config.method} trains {self.value_outputs}; start a new run with "
                f"--init {path} instead"
            )
        optimizer = torch.optim.Adam(net.parameters(), lr=self.config.learning_rate)
        try:
            self.elapsed = float(meta.get("elapsed", 0.0))
            self.samples = int(meta.get("samples", 0))
            self.updates = int(meta.get("updates", 0))
            self.history = list(meta.get("history", []))
            self.worker_events = [(int(before), dict(event)) for before, event in meta.get("worker_events", [])]
            if not all(isinstance(entry, dict) for entry in self.history):
                raise ValueError("its history holds entries that are not records")
            if "optimizer" in meta:
                optimizer.load_state_dict(meta["optimizer"])
            if meta.get("anchors") is not None:
                self._resumed_anchors = Anchors.from_dict(meta["anchors"])
        except (ValueError, TypeError, KeyError, RuntimeError) as error:
            raise ValueError(f"Cannot resume from the checkpoint {path!r}: {error}") from None
        self.last_checkpoint = (os.path.abspath(path), self.elapsed, self.samples, os.stat(path).st_mtime)
        return net, optimizer

    def _make_envs(self) -> list[VectorEnv]:
        counts = np.diff(np.linspace(0, self.config.games, len(self.opponents) + 1).astype(int))
        envs = []
        for name, count in zip(self.opponents, counts):
            if count:
                envs.append(
                    VectorEnv(
                        int(count),
                        opponents=self.snapshot if name == SELF_OPPONENT else name,
                        observation="compact",
                        autoreset_mode=AutoresetMode.SAME_STEP,
                        threads=self.config.threads,
                    )
                )
        return envs

    def beta(self) -> float:
        """Probability that the teacher's move, not the learner's, is played now."""
        c = self.config
        if c.beta_minutes <= 0:
            return c.beta_floor
        return max(c.beta_floor, 1.0 - self.elapsed / (60.0 * c.beta_minutes) * (1.0 - c.beta_floor))

    def run(self, on_progress: Callable[[float, dict[str, Any]], None] | None = None) -> dict[str, Any]:
        c = self.config
        budget = 60.0 * c.minutes
        start_elapsed = self.elapsed
        obs_list: list[Any] = []
        pending: list[list[list[int]]] = []
        for k, env in enumerate(self.envs):
            obs, _ = env.reset(seed=c.seed * 1000 + k + len(self.history))
            obs_list.append(obs)
            pending.append([[] for _ in range(env.num_envs)])
        if self.searching:
            self.workers = self.make_workers()
            self.version = None
        try:
            return self._train(budget, start_elapsed, obs_list, pending, on_progress)
        finally:
            if self.workers is not None:
                self.workers.close()
                self.workers = None

    def _train(
        self,
        budget: float,
        start_elapsed: float,
        obs_list: list[Any],
        pending: list[list[list[int]]],
        on_progress: Callable[[float, dict[str, Any]], None] | None,
    ) -> dict[str, Any]:
        c = self.config
        next_eval = 0.0 if not self.history else c.eval_minutes * 60.0
        run_started = time.perf_counter()
        owed = 0.0  # updates owed to the positions gathered so far (reuse / batch size each)
        bar = _progress(budget, c.progress)
        while True:
            now = time.perf_counter() - run_started - self.timings.evaluation
            self.elapsed = start_elapsed + now
            if bar is not None:
                bar.n = min(round(now), round(budget))
                bar.refresh()
            if now >= next_eval and now < budget:
                self._evaluate_and_save(c.eval_matches, on_progress, bar)
                next_eval += c.eval_minutes * 60.0
                continue
            if now >= budget:
                break
            for k, env in enumerate(self.envs):
                obs_list[k] = self._collect(env, obs_list[k], pending[k])
            gathered = self._play_round(on_progress) if self.searching else sum(env.num_envs for env in self.envs)
            owed += gathered * c.reuse / c.batch_size
            while owed >= 1 and self.buffer.size >= c.batch_size:
                self._update(now / budget if budget > 0 else 1.0)
                owed -= 1
        self.elapsed = start_elapsed + min(budget, time.perf_counter() - run_started - self.timings.evaluation)
        result = self._evaluate_and_save(c.final_eval_matches, on_progress, bar, final=True)
        if bar is not None:
            bar.close()
        return result

    def _collect(self, env: VectorEnv, obs: dict[str, np.ndarray], pending: list[list[int]]) -> Any:
        """One step of every game of `env`: label, act, store, and fill in values of ended games."""
        t0 = time.perf_counter()
        mask = env.action_masks()
        labels = teacher_labels(env, self.teacher, mask, self.rng, self.config.teacher_simulations)
        self.timings.env += time.perf_counter() - t0
        actions = labels.copy()
        own = np.flatnonzero((self.rng.random(len(labels)) >= self.beta()) & (labels >= 0))
        if own.size:
            t0 = time.perf_counter()
            rows = {key: value[own] for key, value in obs.items()}
            actions[own] = choose(self.net, rows, mask[own], sample=True, generator=self.generator)
            self.timings.forward += time.perf_counter() - t0
        has = np.flatnonzero(labels >= 0)
        actions[labels < 0] = 0
        board, constants = network_inputs(obs)
        slots = self.buffer.add(board[has], constants[has], mask[has], labels[has])
        for game, slot in zip(has.tolist(), slots.tolist()):
            pending[game].append(slot)
        self.samples += has.size
        t0 = time.perf_counter()
        obs, rewards, terminated, _, _ = env.step(actions)
        self.timings.env += time.perf_counter() - t0
        for game in np.flatnonzero(terminated).tolist():
            if pending[game]:
                self.buffer.value[pending[game]] = rewards[game]
            pending[game] = []
        return obs

    def _play_round(self, on_progress: Callable[[float, dict[str, Any]], None] | None) -> int:
        """One round of self-play: the network's weights to the workers when they have
        changed, ``round_moves`` moves of every game, and the games that finished into the
        buffer in worker order. Returns the positions stored; a worker lost meanwhile is
        logged (`_log_loss`)."""
        assert self.workers is not None
        if self.version != self.updates:
            self.workers.set_weights(self.updates, numpy_weights(self.net))
            self.version = self.updates
        round_result: RoundResult = self.workers.play(self.config.round_moves)
        stored = 0
        for game in round_result.games():
            self.buffer.add_game(game)
            stored += len(game)
        for result in round_result.results:
            if result is not None:
                self.timings.search += result.search_seconds
                self.timings.env += result.env_seconds
        self.samples += stored
        for loss in round_result.losses:
            self._log_loss(loss, on_progress)
        return stored

    def _log_loss(self, loss: WorkerLoss, on_progress: Callable[[float, dict[str, Any]], None] | None) -> None:
        """Records in the log, at once, a self-play worker that died and was started afresh."""
        entry = {
            "event": "worker_restarted",
            "minutes": round(self.elapsed / 60.0, 3),
            "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(loss.time)),
            "worker": loss.worker,
            "unfinished_games": loss.unfinished_games,
            "unfinished_positions": loss.unfinished_positions,
            "round_moves": self.config.round_moves,
            "error": loss.error,
        }
        self.worker_events.append((len(self.history), entry))
        self._write(LOG_NAME, lambda path: atomic_write(path, self._log_text().encode()))
        if on_progress is not None:
            on_progress(self.elapsed, entry)

    def _log_text(self) -> str:
        """``log.jsonl``: the evaluations' lines, and the workers' losses where they happened."""
        events = sorted(self.worker_events, key=lambda pair: pair[0])
        lines = []
        for index, entry in enumerate([*self.history, None]):
            lines += [json.dumps(event) + "\n" for before, event in events if before == index]
            if entry is not None:
                lines.append(json.dumps(entry) + "\n")
        return "".join(lines)

    def _update(self, progress: float) -> None:
        c = self.config
        rate = c.learning_rate * (0.05 + 0.95 * 0.5 * (1.0 + math.cos(math.pi * min(1.0, max(0.0, progress)))))
        for group in self.optimizer.param_groups:
            group["lr"] = rate
        self.net.train()
        rows = self.buffer.sample_rows(c.batch_size, self.rng)
        board, constants, mask, label, value = self.buffer.sample(c.batch_size, self.rng, rows)
        t0 = time.perf_counter()
        # With bf16 the forward pass and the loss run under CPU autocast, the convolutions in
        # bfloat16; the outputs are float32 again before the loss, whose log-softmax over a
        # few hundred legal actions wants the precision.
        autocast = torch.autocast("cpu", dtype=torch.bfloat16) if self.bf16 else contextlib.nullcontext()
        with autocast:
            logits, predicted = self.net(board, constants)
            logits, predicted = logits.float(), predicted.float()
            t1 = time.perf_counter()
            dist = LegalCategorical(logits, mask)
            if self.searching:
                # Cross-entropy of the search's improved policy against the network's policy
                # over the legal actions alone.
                batch_rows, actions, probabilities = self.buffer.target_entries(rows)
                # The target lists a root's legal actions in ascending order, as the
                # distribution's slots do: entry k of a row is its slot k.
                starts = torch.zeros(c.batch_size + 1, dtype=torch.long)
                starts[1:] = torch.bincount(batch_rows, minlength=c.batch_size).cumsum(0)
                slots = torch.arange(batch_rows.numel()) - starts[batch_rows]
                if slots.numel() and (
                    int(slots.max()) >= dist.index.shape[1] or not torch.equal(dist.index[batch_rows, slots], actions)
                ):
                    raise RuntimeError("the search's policy targets are not over the positions' legal actions")
                policy_loss = -(probabilities * dist.log_probs[batch_rows, slots]).sum() / c.batch_size
            else:
                policy_loss = -dist.log_prob(label).mean()
            t2 = time.perf_counter()
            known = torch.isfinite(value)
            value_loss = (
                (predicted[known] - value[known]).square().mean() if bool(known.any()) else predicted.sum() * 0.0
            )
            loss = policy_loss + c.value_weight * value_loss
        self.optimizer.zero_grad(set_to_none=True)
        loss.backward()
        self.optimizer.step()
        t3 = time.perf_counter()
        self.timings.forward += t1 - t0
        self.timings.distribution += t2 - t1
        self.timings.backward += t3 - t2
        self.updates += 1
        self._last_losses = (policy_loss.item(), value_loss.item())
        if self.updates % 20 == 0:
            with torch.no_grad():
                self._last_accuracy = float((dist.mode() == label).float().mean())

    def _evaluate_and_save(
        self,
        matches: int,
        on_progress: Callable[[float, dict[str, Any]], None] | None,
        bar: Any,
        final: bool = False,
    ) -> dict[str, Any]:
        c = self.config
        t0 = time.perf_counter()
        try:
            result = evaluate(self.net, matches, seed=c.seed + 777, threads=c.threads)
            # This evaluation's weights, kept for the ratings and for rating the run again later.
            index = len(self.history)
            self._write(checkpoint_name(index), lambda path: export_numpy(path, self.net))
            if self.workers is not None and PAST in c.league:
                self.workers.set_networks({past_name(index): numpy_weights(self.net)})
            result |= {"checkpoint": checkpoint_name(index), **self.rating.rate(index, self.history)}
        finally:
            self.timings.evaluation += time.perf_counter() - t0
        # None (null in the log) until the first update has measured them.
        policy_loss, value_loss = getattr(self, "_last_losses", (None, None))
        agreement = getattr(self, "_last_accuracy", None)
        entry = {
            "minutes": round(self.elapsed / 60.0, 3),
            "samples": self.samples,
            "updates": self.updates,
            "method": c.method,
            "beta": None if self.searching else round(self.beta(), 3),
            "teacher": self.teacher,
            "policy_loss": None if policy_loss is None else round(policy_loss, 4),
            "value_loss": None if value_loss is None else round(value_loss, 4),
            "teacher_agreement": None if agreement is None else round(agreement, 4),
            "bf16": self.bf16,
            "final": final,
            **({"init": self.notes} if self.notes and not self.history else {}),
            **result,
            "timings": self.timings.as_dict(),
        }
        self.history.append(entry)
        self.save()
        if bar is not None:
            rated = {"elo": f"{result['rating']['elo']:.0f}"} if result["rating"] else {}
            bar.set_postfix(rank=f"{result['mean_rank']:.3f}+-{result['stderr']:.3f}", **rated, samples=self.samples)
        if on_progress is not None:
            on_progress(self.elapsed, entry)
        return entry

    def _write(self, name: str, write: Callable[[str], None]) -> str:
        """Writes the run's file `name` (relative to ``config.out``) with `write`, which
        writes atomically; SaveError naming it if it cannot. Returns its path."""
        out = self.config.out
        path = os.path.join(out, name)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path)
        except OSError as error:
            raise SaveError(
                f"Cannot write {path}: {error.strerror or error}; the files already in {out} are as they were"
            ) from error
        return path

    def save(self) -> None:
        """Checkpoint, numpy weights, log and curve in ``config.out``, each written atomically."""
        meta = {
            "elapsed": self.elapsed,
            "samples": self.samples,
            "updates": self.updates,
            "history": self.history,
            "worker_events": self.worker_events,
            "optimizer": self.optimizer.state_dict(),
            "config": dataclasses.asdict(self.config),
            "anchors": None if self.rating.anchors is None else self.rating.anchors.to_dict(),
        }
        log = self._log_text()
        writes: list[tuple[str, Callable[[str], None]]] = [
            (CHECKPOINT_NAME, lambda path: save_checkpoint(path, self.net, **meta)),
            (WEIGHTS_NAME, lambda path: export_numpy(path, self.net)),
            (LOG_NAME, lambda path: atomic_write(path, log.encode())),
            (CURVE_NAME, lambda path: atomic_write(path, curve_png(self.history))),
        ]
        for name, write in writes:
            path = self._write(name, write)
            if name == CHECKPOINT_NAME:
                self.last_checkpoint = (os.path.abspath(path), self.elapsed, self.samples, time.time())
        if self.snapshot is not None:
            self.snapshot.update(self.net)


def _progress(seconds: float, enabled: bool) -> Any:
    if not enabled:
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    # Progress is training time against the run's length: a rate of seconds per second
    # would say nothing, so the bar shows the seconds done and left instead.
    return tqdm(
        total=round(seconds),
        desc="training",
        unit="s",
        disable=None,
        bar_format="{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} s [{elapsed}<{remaining}]",
    )


def train(config: TrainConfig | float | None = None, /, **settings: Any) -> dict[str, Any]:
    """Trains a `TesslyNet` and returns the final evaluation (mean rank value against three
    greedy agents). Writes ``checkpoint.pt``, ``policy.npz`` (the torch-free agent's weights:
    ``make_agent("policy:PATH")``), ``log.jsonl`` and ``curve.png`` to ``config.out``.

    `config` is a `TrainConfig`, or the minutes of wall-clock training of one with the
    defaults; keyword `settings` replace its fields: ``train(TrainConfig(games=64))``,
    ``train(60, threads=8, out="runs/train")`` and ``train(minutes=60, seed=1)`` all work."""
    if config is None:
        config = TrainConfig(**settings)
    elif isinstance(config, TrainConfig):
        config = dataclasses.replace(config, **settings)
    else:
        config = TrainConfig(minutes=config, **settings)
    return Trainer(config).run()
