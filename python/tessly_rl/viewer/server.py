"""The play server: a person plays one seat against baseline agents in the browser.

Every browser tab gets its own game, named by a random, unguessable id. The JSON API:

- ``POST /api/games`` starts a game and gives its state;
- ``GET /api/games/ID`` gives the state of game ID;
- ``POST /api/games/ID/moves`` with ``{"action": INDEX, "ply": N}`` plays the person's
  action (an index in the person's frame; ``ply``, optional, is the number of plies the
  page has seen, so that a stale page is refused), then the agents answer;
- ``GET /api/games/ID/record`` downloads the match record.

A request that is malformed or not allowed gets a 4xx response with ``{"error": MESSAGE}``
and changes nothing.

The agents think on a few worker threads (`Limits.workers`), on a copy of the game and
without any lock that another request needs, so one game's search delays no other
client. A start or a move waits for its own game's replies (at most `Limits.reply_wait`
seconds) and answers with the state; a state whose ``thinking`` is true has replies still
to come, and the page asks again until they are made. A game takes one move at a time
(another is refused with 409 while its agents think), and the workers take the clients'
waiting games in turn. A start or a move whose client hangs up before a worker takes it is
dropped: the game stays as it was (a new game is forgotten), and no agent thinks for it.

Each client address may keep `Limits.games_per_client` games (its next one forgets its own
least recently used), start `Limits.creations` games at once and `Limits.creation_rate`
a second after that, and have `Limits.pending_per_client` starts or moves waiting at a
time; the server keeps `Limits.games` games, and makes room for a new one only by
forgetting a game nobody has used for `Limits.idle` seconds.

The server is for one person on their own machine: it listens on loopback unless told
otherwise (``allow_remote``), refuses a Host header that is not a loopback name there
(against DNS rebinding), and refuses a POST whose Origin is not the server's own address
(against other web sites in the same browser). It has no accounts and no TLS.
"""

from __future__ import annotations

import json
import re
import secrets
import select
import socket
import sys
import threading
import time
from collections import OrderedDict, deque
from collections.abc import Sequence
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from ipaddress import ip_address
from typing import Any
from urllib.parse import urlsplit

import numpy as np

from .._options import check_int
from ..agents.registry import agent_names_text, check_agent_name, make_agent
from ..facts import NUM_AGENTS
from ..observation import ORIENTATION_PIECE, Observation, decode_action
from ..record import RecordingGame
from ..turns import IllegalActionError, agent_action, play_until, step_or_raise
from .geometry import action_cells
from .pages import asset, common_data, fill, position

MAX_BODY = 4096  # bytes; a move is a few dozen
HUMAN = "human"
_DRAIN_LIMIT = 1 << 20  # bytes of an oversized body read before refusing it
_POLL = 0.05  # seconds between looks at a waiting client's connection

_GAME_PATH = re.compile(r"/api/games/([A-Za-z0-9_-]{16,64})(/moves|/record)?")
_DIGITS = re.compile(r"[0-9]+")  # ASCII digits only: str.isdigit also takes "²"
_LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "::1"})


@dataclass(frozen=True)
class Limits:
    """What the server keeps and runs, and what one client address may ask of it.

    ``games`` games are kept in all, ``games_per_client`` for one client address (its next
    start forgets its own least recently used game); to make room for another client's
    game the server forgets only a game unused for ``idle`` seconds. A client address may
    start ``creations`` games in a burst and ``creation_rate`` a second after it, and have
    ``pending_per_client`` starts or moves waiting for or getting their replies.
    ``workers`` threads run the agents; a start or a move waits ``reply_wait`` seconds at
    most for its replies before answering with the game as it is (``thinking``)."""

    games: int = 256
    games_per_client: int = 32
    idle: float = 600.0
    creations: int = 32
    creation_rate: float = 1.0
    pending_per_client: int = 4
    workers: int = 2
    reply_wait: float = 60.0

    def __post_init__(self) -> None:
        for name in ("games", "games_per_client", "creations", "pending_per_client", "workers"):
            check_int(name, getattr(self, name), minimum=1)
        for name in ("idle", "creation_rate", "reply_wait"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
                raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")


class RequestError(Exception):
    """A refused request: the HTTP status and the message for the page."""

    def __init__(self, status: HTTPStatus, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


class _ClientGone(Exception):
    """The client hung up while its request waited: there is no one to answer."""


def _ply_event(seat: int, action: int | None) -> dict[str, Any]:
    if action is None:
        return {"seat": seat, "action": None, "piece": None, "cells": None}
    piece = int(ORIENTATION_PIECE[decode_action(action)[0]])
    return {"seat": seat, "action": action, "piece": piece, "cells": [list(c) for c in action_cells(action, seat)]}


class PlayGame:
    """One match: the person in `seat`, baseline agents named by `agents` in the others.

    ``lock`` guards the game and is held only for short steps, never while an agent
    thinks. ``busy`` says that a start or a move has replies to come: no other move is
    taken until they are made. A new game has made none of its agents' first replies:
    `needs_replies` says whether it has any to make before the person moves."""

    def __init__(
        self, game_id: str, seat: int, agents: Sequence[str], seeds: np.random.SeedSequence, client: str = ""
    ) -> None:
        self.id = game_id
        self.seat = seat
        self.client = client  # the address that started it
        self.names = [HUMAN if s == seat else agents[s] for s in range(NUM_AGENTS)]
        entropy = seeds.generate_state(NUM_AGENTS)
        self.agents = {s: make_agent(agents[s], int(entropy[s])) for s in range(NUM_AGENTS) if s != seat}
        self.game = RecordingGame(agents=self.names)
        self.events: list[dict[str, Any]] = []  # the plies since the person's last move
        self.lock = threading.Lock()
        self.busy = False
        self.used = time.monotonic()  # when a request last named it
        self._pass_done()

    def _pass_done(self) -> None:
        self.events.extend(_ply_event(seat, action) for seat, action in play_until(self.game.as_game(), {}))

    def needs_replies(self) -> bool:
        """Whether an agent is to move (the caller holds ``lock``)."""
        return not self.game.is_over and self.game.agent_selection != self.seat

    def accept(self, action: int, ply: int | None) -> None:
        """Checks the person's `action` and marks the game busy until `reply` plays it (the
        caller holds ``lock``); RequestError (and no change) if the agents are still
        answering, the match is over, the page is stale or the action is not legal."""
        game = self.game
        if self.busy:
            raise RequestError(HTTPStatus.CONFLICT, "The agents are still answering the last move")
        if game.is_over:
            raise RequestError(HTTPStatus.CONFLICT, "The match is over")
        steps = len(game.record.plies)
        if ply is not None and ply != steps:
            raise RequestError(HTTPStatus.CONFLICT, f"The page is out of date: the match is at ply {steps}, not {ply}")
        if game.agent_selection != self.seat:
            raise RequestError(HTTPStatus.CONFLICT, "It is not the person's turn")
        if not Observation(game.observe(self.seat)).is_legal(action):
            raise RequestError(
                HTTPStatus.UNPROCESSABLE_ENTITY, f"Action {action} is not a legal placement for seat {self.seat} now"
            )
        self.busy = True

    def reply(self, action: int | None) -> None:
        """Plays the person's accepted `action` (None: none, for a new game), then the
        agents' answers, until the person can move or the match is over; then the game is
        no longer busy. Each agent thinks on a copy of the game with ``lock`` released, so
        that the state can be read meanwhile."""
        try:
            with self.lock:
                if action is not None:
                    self.events = []
                    self.game.step(action)
                    self.events.append(_ply_event(self.seat, action))
            while True:
                with self.lock:
                    self._pass_done()
                    if not self.needs_replies():
                        return
                    seat = self.game.agent_selection
                    view = self.game.game.copy()
                agent = self.agents[seat]
                chosen = agent_action(agent, view, seat)
                with self.lock:
                    try:
                        step_or_raise(self.game.as_game(), chosen)
                    except IllegalActionError as error:
                        error.add_note(f"chosen by {agent!r} for seat {seat}: {chosen!r}")
                        raise
                    self.events.append(_ply_event(seat, chosen))
        finally:
            with self.lock:
                self.busy = False

    def state(self) -> dict[str, Any]:
        """What the page shows (the caller holds ``lock``): the position, whose turn it is,
        whether the agents are still answering, the person's legal placements (absolute
        cells), the last placement and the plies since the person's last move."""
        game = self.game
        plies = game.record.plies
        last = next((p for p in reversed(plies) if p[1] is not None), None)
        legal: list[dict[str, Any]] = []
        if not self.busy and not game.is_over and game.agent_selection == self.seat:
            for action in Observation(game.observe(self.seat)).legal_actions().tolist():
                event = _ply_event(self.seat, action)
                legal.append({"a": action, "p": event["piece"], "c": event["cells"]})
        return {
            "id": self.id,
            "seat": self.seat,
            "agents": self.names,
            **position(game.game),
            "toMove": game.agent_selection,
            "over": game.is_over,
            "thinking": self.busy,
            "plies": len(plies),
            "legal": legal,
            "last": _ply_event(*last)["cells"] if last is not None else None,
            "events": self.events,
        }


class _Job:
    """A game's replies to make: after the person's `action`, or a new game's first ones."""

    __slots__ = ("game", "client", "action", "new", "done", "dropped", "failed")

    def __init__(self, game: PlayGame, client: str, action: int | None) -> None:
        self.game = game
        self.client = client
        self.action = action
        self.new = action is None
        self.done = threading.Event()
        self.dropped = False  # taken out before a worker started it
        self.failed = False


class _Workers:
    """The threads that run the agents. Waiting jobs are queued by client, and the workers
    take the clients in turn, so that one client's queue does not hold back another's."""

    def __init__(self, count: int, run: Any) -> None:
        self._cond = threading.Condition()
        self._waiting: OrderedDict[str, deque[_Job]] = OrderedDict()
        self._closed = False
        self._run = run
        self._threads = [
            threading.Thread(target=self._serve, name=f"tessly-play-agents-{n}", daemon=True) for n in range(count)
        ]
        for thread in self._threads:
            thread.start()

    def submit(self, job: _Job) -> None:
        with self._cond:
            if self._closed:
                raise RequestError(HTTPStatus.SERVICE_UNAVAILABLE, "The server is stopping")
            self._waiting.setdefault(job.client, deque()).append(job)
            self._cond.notify()

    def take_back(self, job: _Job) -> bool:
        """Removes `job` if no worker has started it; whether it did."""
        with self._cond:
            queue = self._waiting.get(job.client)
            if queue is None or job not in queue:
                return False
            queue.remove(job)
            if not queue:
                del self._waiting[job.client]
            return True

    def _take(self) -> _Job | None:
        with self._cond:
            while not self._waiting:
                if self._closed:
                    return None
                self._cond.wait(1.0)
            if self._closed:
                return None
            client, queue = self._waiting.popitem(last=False)
            job = queue.popleft()
            if queue:  # to the back of the line: the other clients go first
                self._waiting[client] = queue
            return job

    def _serve(self) -> None:
        while (job := self._take()) is not None:
            self._run(job)

    def close(self, timeout: float) -> list[_Job]:
        """Stops the workers (each waited for `timeout` seconds at most, then left to end
        with their current job) and returns the jobs no worker started."""
        with self._cond:
            self._closed = True
            left = [job for queue in self._waiting.values() for job in queue]
            self._waiting.clear()
            self._cond.notify_all()
        deadline = time.monotonic() + timeout
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join(max(0.0, deadline - time.monotonic()))
        return left


@dataclass
class _Client:
    """What the server knows of one client address: its games' ids (least recently used
    first), its starts or moves waiting or running, and its bucket of game starts."""

    tokens: float
    stamp: float
    games: OrderedDict[str, None] = field(default_factory=OrderedDict)
    pending: int = 0


class PlayServer(ThreadingHTTPServer):
    """The HTTP server of the play page; `url` is where it listens.

    A `host` that is not a loopback address is refused with ValueError unless
    `allow_remote` says that other machines may reach the server. `limits` bounds the games
    kept, what one client address may ask and the agents' workers (see `Limits`)."""

    daemon_threads = True
    # Connections the system holds until they are accepted: enough that a burst of
    # clients (or of idle sockets) doesn't leave new ones waiting on SYN retries.
    request_queue_size = 1024

    def __init__(
        self,
        seat: int = 0,
        agents: Sequence[str] = ("greedy",) * NUM_AGENTS,
        host: str = "127.0.0.1",
        port: int = 0,
        seed: int | None = None,
        quiet: bool = True,
        allow_remote: bool = False,
        limits: Limits | None = None,
    ) -> None:
        if not is_loopback(host) and not allow_remote:
            raise ValueError(
                f"host {host!r} is not a loopback address: other machines could reach the server; "
                "pass allow_remote=True to allow that"
            )
        seat = check_int("seat", seat, minimum=0, maximum=NUM_AGENTS - 1)
        port = check_int("port", port, minimum=0, maximum=65535)
        if limits is not None and not isinstance(limits, Limits):
            raise TypeError(f"limits must be a Limits, not {type(limits).__name__}")
        names = list(agents)
        if len(names) != NUM_AGENTS:
            raise ValueError(
                f"agents must name an agent for each of the {NUM_AGENTS} seats, one of {agent_names_text()}"
            )
        for s in range(NUM_AGENTS):
            if s != seat:
                check_agent_name(names[s], f" in agents[{s}]")
        self.seat = seat
        self.agent_names = names
        self.quiet = quiet
        self.limits = limits or Limits()
        self.games: OrderedDict[str, PlayGame] = OrderedDict()  # least recently used first
        # Guards the games' table and the clients' counts; held only for table work,
        # never while an agent thinks (lock order: this one, then a game's).
        self.lock = threading.Lock()
        self._clients: dict[str, _Client] = {}
        self._seeds = np.random.SeedSequence(seed)
        super().__init__((host, port), _Handler)
        self.host = host
        self.loopback = is_loopback(host)
        self._workers = _Workers(self.limits.workers, self._run)

    @property
    def url(self) -> str:
        host, port = str(self.server_address[0]), self.server_address[1]
        shown = f"[{host}]" if ":" in host else host
        return f"http://{shown}:{port}/"

    def _client(self, address: str, now: float) -> _Client:
        client = self._clients.get(address)
        if client is None:
            client = self._clients[address] = _Client(float(self.limits.creations), now)
        return client

    def _forget(self, game: PlayGame) -> None:
        del self.games[game.id]
        client = self._clients.get(game.client)
        if client is not None:
            client.games.pop(game.id, None)

    def _make_room(self, client: _Client, now: float) -> None:
        """Forgets games so that `client` may start one: its own least recently used one at
        its limit, and at the server's a game nobody used for `limits.idle` seconds; a game
        whose agents are thinking is kept. RequestError if there is no room."""
        limits = self.limits
        if len(client.games) >= limits.games_per_client:
            own = next((self.games[i] for i in client.games if not self.games[i].busy), None)
            if own is None:
                raise RequestError(HTTPStatus.TOO_MANY_REQUESTS, "Too many games from this address are being answered")
            self._forget(own)
        if len(self.games) >= limits.games:
            idle = next((g for g in self.games.values() if not g.busy), None)
            if idle is None or now - idle.used < limits.idle:
                raise RequestError(HTTPStatus.SERVICE_UNAVAILABLE, "The server holds all the games it can; try later")
            self._forget(idle)

    def _prune_clients(self, now: float) -> None:
        """Drops the clients with no games, nothing waiting and a full bucket."""
        limits = self.limits
        full = [
            address
            for address, c in self._clients.items()
            if not c.games and not c.pending and c.tokens + (now - c.stamp) * limits.creation_rate >= limits.creations
        ]
        for address in full:
            del self._clients[address]

    def new_game(self, address: str = "") -> tuple[PlayGame, _Job | None]:
        """Starts a game for the client at `address` and the job of its agents' first
        replies (None if the person moves first); RequestError if the client starts too
        many, has too many waiting or there is no room."""
        limits = self.limits
        with self.lock:
            now = time.monotonic()
            self._prune_clients(now)
            client = self._client(address, now)
            client.tokens = min(float(limits.creations), client.tokens + (now - client.stamp) * limits.creation_rate)
            client.stamp = now
            if client.tokens < 1:
                raise RequestError(HTTPStatus.TOO_MANY_REQUESTS, "Too many new games from this address: wait a little")
            if client.pending >= limits.pending_per_client:
                raise RequestError(HTTPStatus.TOO_MANY_REQUESTS, "Too many games from this address are being answered")
            self._make_room(client, now)
            client.tokens -= 1
            seeds = self._seeds.spawn(1)[0]
            game = PlayGame(secrets.token_urlsafe(16), self.seat, self.agent_names, seeds, address)
            self.games[game.id] = game
            client.games[game.id] = None
            if not game.needs_replies():
                return game, None
            game.busy = True
            return game, self._submit(client, _Job(game, address, None))

    def _submit(self, client: _Client, job: _Job) -> _Job:
        """Queues `job` (the caller holds ``lock`` and has marked its game busy)."""
        try:
            self._workers.submit(job)
        except RequestError:
            job.game.busy = False
            raise
        client.pending += 1
        return job

    def game(self, game_id: str) -> PlayGame:
        """The game `game_id`, marked as used now (the caller holds ``lock``)."""
        game = self.games.get(game_id)
        if game is None:
            raise RequestError(HTTPStatus.NOT_FOUND, "Unknown game: start a new one")
        self.games.move_to_end(game_id)
        game.used = time.monotonic()
        client = self._clients.get(game.client)
        if client is not None and game_id in client.games:
            client.games.move_to_end(game_id)
        return game

    def move(self, address: str, game_id: str, action: int, ply: int | None) -> _Job:
        """Accepts the person's move in game `game_id` from the client at `address` and
        queues its replies; RequestError (and no change) if it is refused."""
        with self.lock:
            game = self.game(game_id)
            client = self._client(address, time.monotonic())
            if client.pending >= self.limits.pending_per_client:
                raise RequestError(HTTPStatus.TOO_MANY_REQUESTS, "Too many games from this address are being answered")
            with game.lock:
                game.accept(action, ply)
            return self._submit(client, _Job(game, address, action))

    def _run(self, job: _Job) -> None:
        """A worker's part: the job's replies, then its end."""
        try:
            job.game.reply(job.action)
        except Exception as error:  # a fault of an agent or of the server: the job reports it
            job.failed = True
            print(f"tessly-rl play: {type(error).__name__}: {error}", file=sys.stderr)
        finally:
            self._end(job)

    def _end(self, job: _Job) -> None:
        with self.lock:
            client = self._clients.get(job.client)
            if client is not None:
                client.pending -= 1
        job.done.set()

    def take_back(self, job: _Job) -> bool:
        """Drops `job` if no worker has started it (a new game is then forgotten, a move
        never played); whether it did."""
        if not self._workers.take_back(job):
            return False
        self._drop(job)
        return True

    def _drop(self, job: _Job) -> None:
        job.dropped = True
        with self.lock:
            with job.game.lock:
                job.game.busy = False
            if job.new and self.games.get(job.game.id) is job.game:
                self._forget(job.game)
        self._end(job)

    def server_close(self) -> None:
        super().server_close()
        for job in self._workers.close(timeout=5.0):
            self._drop(job)

    def own_origin(self, origin: str, local_address: str) -> bool:
        """Whether `origin` (a request's Origin header) is this server: http, the port it
        listens on, and the host it was given, the address the request came in on, or on
        loopback a loopback name. Never the request's own Host header, which the sender
        chooses."""
        try:
            parts = urlsplit(origin)
            port = parts.port or 80
        except ValueError:
            return False
        hosts = {self.host.lower(), local_address.lower()}
        if self.loopback:
            hosts |= _LOOPBACK_NAMES
        return (
            parts.scheme == "http"
            and parts.path in ("", "/")
            and (parts.hostname or "") in hosts
            and port == self.server_address[1]
        )

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A client that hung up or timed out is no fault of the server: nothing to report."""
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def page(self) -> str:
        data = {
            **common_data(),
            "seat": self.seat,
            "agents": [HUMAN if s == self.seat else n for s, n in enumerate(self.agent_names)],
        }
        return fill("play.html", "Play", data, {"BOARD_JS": asset("board.js"), "PLAY_JS": asset("play.js")})


def is_loopback(host: str) -> bool:
    """Whether `host` (an address or "localhost") is only reachable from this machine."""
    if host == "localhost":
        return True
    try:
        return ip_address(host).is_loopback
    except ValueError:
        return False


class _Handler(BaseHTTPRequestHandler):
    server: PlayServer
    server_version = "tessly-play"
    timeout = 60  # seconds a connection may stay idle
    sys_version = ""
    _body_read = False  # whether this request's body has been read

    def do_GET(self) -> None:
        self._handle(self._get)

    def do_POST(self) -> None:
        self._handle(self._post)

    def _refuse_method(self) -> None:
        self._handle(self._not_allowed)

    do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _refuse_method

    def _not_allowed(self) -> None:
        raise RequestError(HTTPStatus.METHOD_NOT_ALLOWED, f"{self.command} is not supported here")

    def _handle(self, route: Any) -> None:
        self._body_read = False
        try:
            self._check_host()
            route()
        except RequestError as error:
            self._send_json(error.status, {"error": error.message})
        except (ConnectionError, _ClientGone):  # the client hung up: there is no one to answer
            self.close_connection = True
        except Exception as error:  # a fault of the server, not of the request
            print(f"tessly-rl play: {type(error).__name__}: {error}", file=sys.stderr)
            self._send_json(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": "Internal error"})
        finally:
            # A body left unread would be taken for the next request: close instead.
            has_body = "Transfer-Encoding" in self.headers or self.headers.get("Content-Length", "0") not in ("", "0")
            if has_body and not self._body_read:
                self.close_connection = True

    def _check_host(self) -> None:
        if len(self.headers.get_all("Host") or []) > 1:
            raise RequestError(HTTPStatus.BAD_REQUEST, "A request has one Host header")
        # On loopback, refuse other host names, so that no web site can reach this server
        # through a name of its own that resolves to 127.0.0.1.
        if not self.server.loopback:
            return
        host = self.headers.get("Host", "")
        name = host if host.endswith("]") else host.rsplit(":", 1)[0]
        if not is_loopback(name.strip("[]")):
            raise RequestError(HTTPStatus.FORBIDDEN, "Unknown Host header")

    def _path(self) -> str:
        return self.path.split("?", 1)[0]

    def _address(self) -> str:
        return str(self.client_address[0])

    def _get(self) -> None:
        path = self._path()
        if path in ("/", "/index.html"):
            self._send(HTTPStatus.OK, self.server.page().encode(), "text/html; charset=utf-8")
            return
        match = _GAME_PATH.fullmatch(path)
        if match is None or match.group(2) == "/moves":
            raise RequestError(HTTPStatus.NOT_FOUND, f"Nothing at {path}")
        with self.server.lock:
            game = self.server.game(match.group(1))
        if match.group(2) == "/record":
            with game.lock:
                body = game.game.record.to_json().encode()
            self._send(
                HTTPStatus.OK,
                body,
                "application/json",
                {"Content-Disposition": f'attachment; filename="tessly-match-{game.id[:8]}.json"'},
            )
            return
        self._send_state(HTTPStatus.OK, game)

    def _post(self) -> None:
        path = self._path()
        body = self._json_body()
        match = _GAME_PATH.fullmatch(path)
        if path == "/api/games":
            game, job = self.server.new_game(self._address())
            if job is not None:
                self._await(job)
            self._send_state(HTTPStatus.CREATED, game)
            return
        if match is None or match.group(2) != "/moves":
            raise RequestError(HTTPStatus.NOT_FOUND, f"Nothing to post to at {path}")
        action, ply = body.get("action"), body.get("ply")
        if not isinstance(action, int) or isinstance(action, bool):
            raise RequestError(HTTPStatus.BAD_REQUEST, '"action" must be an action index (a whole number)')
        if ply is not None and (not isinstance(ply, int) or isinstance(ply, bool)):
            raise RequestError(HTTPStatus.BAD_REQUEST, '"ply" must be a whole number')
        job = self.server.move(self._address(), match.group(1), action, ply)
        self._await(job)
        self._send_state(HTTPStatus.OK, job.game)

    def _send_state(self, status: HTTPStatus, game: PlayGame) -> None:
        with game.lock:
            state = game.state()
        self._send_json(HTTPStatus.ACCEPTED if state["thinking"] else status, state)

    def _await(self, job: _Job) -> None:
        """Waits (`limits.reply_wait` seconds at most) for `job`'s replies. If the client
        hangs up meanwhile, a job no worker has started is dropped, and _ClientGone raised."""
        deadline = time.monotonic() + self.server.limits.reply_wait
        while not job.done.wait(_POLL):
            if self._hung_up():
                self.server.take_back(job)
                raise _ClientGone
            if time.monotonic() >= deadline:
                return  # the page asks again
        if job.dropped:
            raise RequestError(HTTPStatus.SERVICE_UNAVAILABLE, "The server is stopping")
        if job.failed:
            raise RequestError(HTTPStatus.INTERNAL_SERVER_ERROR, "Internal error: an agent failed to answer")

    def _hung_up(self) -> bool:
        """Whether the client closed its connection (it has sent all it will)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except (OSError, ValueError):  # reset, or already closed
            return True

    def _json_body(self) -> dict[str, Any]:
        """The request's JSON object ({} for an empty body), after checking where it comes
        from, its size and its type."""
        lengths = self.headers.get_all("Content-Length") or []
        if "Transfer-Encoding" in self.headers:
            self.close_connection = True  # where the body ends is not read here
            if lengths:
                raise RequestError(
                    HTTPStatus.BAD_REQUEST, "A request may not have both Content-Length and Transfer-Encoding"
                )
            raise RequestError(HTTPStatus.LENGTH_REQUIRED, "Content-Length is required (Transfer-Encoding is not read)")
        if not lengths:
            raise RequestError(HTTPStatus.LENGTH_REQUIRED, "Content-Length is required")
        if len(lengths) > 1:
            self.close_connection = True  # which one says where the body ends is unknown
            raise RequestError(HTTPStatus.BAD_REQUEST, "A request has one Content-Length header")
        length_text = lengths[0]
        if not _DIGITS.fullmatch(length_text):
            self.close_connection = True  # where the body ends is unknown
            raise RequestError(HTTPStatus.BAD_REQUEST, "Content-Length must be a whole number")
        # A length of more digits than any body could have is only known to be too large.
        length = int(length_text) if len(length_text.lstrip("0")) <= 18 else _DRAIN_LIMIT + 1
        if length > MAX_BODY:
            # Read (a bounded amount of) what the client sends, so that it sees the answer
            # rather than a reset connection.
            if length <= _DRAIN_LIMIT:
                self.rfile.read(length)
            self.close_connection = True
            raise RequestError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, f"The body is over {MAX_BODY} bytes")
        raw = self.rfile.read(length)
        self._body_read = True
        origin = self.headers.get("Origin")
        if origin is not None and not self.server.own_origin(origin, str(self.connection.getsockname()[0])):
            raise RequestError(HTTPStatus.FORBIDDEN, "Requests from other sites are refused")
        if length == 0:
            return {}
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if content_type != "application/json":
            raise RequestError(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "The body must be application/json")
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise RequestError(HTTPStatus.BAD_REQUEST, "The body is not valid JSON") from None
        if not isinstance(body, dict):
            raise RequestError(HTTPStatus.BAD_REQUEST, "The body must be a JSON object")
        return body

    def _send_json(self, status: HTTPStatus, data: Any) -> None:
        self._send(status, json.dumps(data, separators=(",", ":")).encode(), "application/json")

    def _send(self, status: HTTPStatus, body: bytes, content_type: str, headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        if not self.server.quiet:
            super().log_message(format, *args)
