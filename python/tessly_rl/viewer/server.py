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

The server is for one person on their own machine: it listens on loopback unless told
otherwise (``allow_remote``), refuses a Host header that is not a loopback name there
(against DNS rebinding), and refuses a POST whose Origin is not the server's own address
(against other web sites in the same browser). It has no accounts and no TLS.
"""

from __future__ import annotations

import json
import re
import secrets
import sys
import threading
from collections import OrderedDict
from collections.abc import Sequence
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
from ..turns import play_until
from .geometry import action_cells
from .pages import asset, common_data, fill, position

MAX_BODY = 4096  # bytes; a move is a few dozen
MAX_GAMES = 256  # games kept; starting one more forgets the least recently used
HUMAN = "human"
_DRAIN_LIMIT = 1 << 20  # bytes of an oversized body read before refusing it

_GAME_PATH = re.compile(r"/api/games/([A-Za-z0-9_-]{16,64})(/moves|/record)?")
_DIGITS = re.compile(r"[0-9]+")  # ASCII digits only: str.isdigit also takes "²"
_LOOPBACK_NAMES = frozenset({"localhost", "127.0.0.1", "::1"})


class RequestError(Exception):
    """A refused request: the HTTP status and the message for the page."""

    def __init__(self, status: HTTPStatus, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _ply_event(seat: int, action: int | None) -> dict[str, Any]:
    if action is None:
        return {"seat": seat, "action": None, "piece": None, "cells": None}
    piece = int(ORIENTATION_PIECE[decode_action(action)[0]])
    return {"seat": seat, "action": action, "piece": piece, "cells": [list(c) for c in action_cells(action, seat)]}


class PlayGame:
    """One match: the person in `seat`, baseline agents named by `agents` in the others."""

    def __init__(self, game_id: str, seat: int, agents: Sequence[str], seeds: np.random.SeedSequence) -> None:
        self.id = game_id
        self.seat = seat
        self.names = [HUMAN if s == seat else agents[s] for s in range(NUM_AGENTS)]
        entropy = seeds.generate_state(NUM_AGENTS)
        self.agents = {s: make_agent(agents[s], int(entropy[s])) for s in range(NUM_AGENTS) if s != seat}
        self.game = RecordingGame(agents=self.names)
        self.events: list[dict[str, Any]] = []  # the plies since the person's last move
        self._advance()

    def _advance(self) -> None:
        """Passes the seats out of moves and lets the agents move, until the person can
        move or the match is over."""
        plies = play_until(self.game.as_game(), self.agents)
        self.events.extend(_ply_event(seat, action) for seat, action in plies)

    def move(self, action: int, ply: int | None) -> None:
        """Plays the person's `action`, then the agents' answers; RequestError (and no
        change) if the match is over, the page is stale or the action is not legal."""
        game = self.game
        if game.is_over:
            raise RequestError(HTTPStatus.CONFLICT, "The match is over")
        steps = len(game.record.plies)
        if ply is not None and ply != steps:
            raise RequestError(HTTPStatus.CONFLICT, f"The page is out of date: the match is at ply {steps}, not {ply}")
        if not Observation(game.observe(self.seat)).is_legal(action):
            raise RequestError(
                HTTPStatus.UNPROCESSABLE_ENTITY, f"Action {action} is not a legal placement for seat {self.seat} now"
            )
        self.events = []
        game.step(action)
        self.events.append(_ply_event(self.seat, action))
        self._advance()

    def state(self) -> dict[str, Any]:
        """What the page shows: the position, whose turn it is, the person's legal
        placements (absolute cells), the last placement and the plies since the person's
        last move."""
        game = self.game
        plies = game.record.plies
        last = next((p for p in reversed(plies) if p[1] is not None), None)
        legal: list[dict[str, Any]] = []
        if not game.is_over and game.agent_selection == self.seat:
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
            "plies": len(plies),
            "legal": legal,
            "last": _ply_event(*last)["cells"] if last is not None else None,
            "events": self.events,
        }


class PlayServer(ThreadingHTTPServer):
    """The HTTP server of the play page; `url` is where it listens.

    A `host` that is not a loopback address is refused with ValueError unless
    `allow_remote` says that other machines may reach the server."""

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
    ) -> None:
        if not is_loopback(host) and not allow_remote:
            raise ValueError(
                f"host {host!r} is not a loopback address: other machines could reach the server; "
                "pass allow_remote=True to allow that"
            )
        seat = check_int("seat", seat, minimum=0, maximum=NUM_AGENTS - 1)
        port = check_int("port", port, minimum=0, maximum=65535)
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
        self.games: OrderedDict[str, PlayGame] = OrderedDict()
        self.lock = threading.Lock()
        self._seeds = np.random.SeedSequence(seed)
        super().__init__((host, port), _Handler)
        self.host = host
        self.loopback = is_loopback(host)

    @property
    def url(self) -> str:
        host, port = str(self.server_address[0]), self.server_address[1]
        shown = f"[{host}]" if ":" in host else host
        return f"http://{shown}:{port}/"

    def new_game(self) -> PlayGame:
        with self.lock:
            game = PlayGame(secrets.token_urlsafe(16), self.seat, self.agent_names, self._seeds.spawn(1)[0])
            self.games[game.id] = game
            while len(self.games) > MAX_GAMES:
                self.games.popitem(last=False)
            return game

    def game(self, game_id: str) -> PlayGame:
        game = self.games.get(game_id)
        if game is None:
            raise RequestError(HTTPStatus.NOT_FOUND, "Unknown game: start a new one")
        self.games.move_to_end(game_id)
        return game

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
        try:
            self._check_host()
            route()
        except RequestError as error:
            self._send_json(error.status, {"error": error.message})
        except ConnectionError:  # the client hung up: there is no one to answer
            self.close_connection = True
        except Exception as error:  # a fault of the server, not of the request
            print(f"tessly-rl play: {type(error).__name__}: {error}", file=sys.stderr)
            self._send_json(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": "Internal error"})

    def _check_host(self) -> None:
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
                body = game.game.record.to_json().encode()
                self._send(
                    HTTPStatus.OK,
                    body,
                    "application/json",
                    {"Content-Disposition": f'attachment; filename="tessly-match-{game.id[:8]}.json"'},
                )
                return
            state = game.state()
        self._send_json(HTTPStatus.OK, state)

    def _post(self) -> None:
        path = self._path()
        body = self._json_body()
        match = _GAME_PATH.fullmatch(path)
        if path == "/api/games":
            game = self.server.new_game()
            with self.server.lock:
                state = game.state()
            self._send_json(HTTPStatus.CREATED, state)
            return
        if match is None or match.group(2) != "/moves":
            raise RequestError(HTTPStatus.NOT_FOUND, f"Nothing to post to at {path}")
        action, ply = body.get("action"), body.get("ply")
        if not isinstance(action, int) or isinstance(action, bool):
            raise RequestError(HTTPStatus.BAD_REQUEST, '"action" must be an action index (a whole number)')
        if ply is not None and (not isinstance(ply, int) or isinstance(ply, bool)):
            raise RequestError(HTTPStatus.BAD_REQUEST, '"ply" must be a whole number')
        with self.server.lock:
            game = self.server.game(match.group(1))
            game.move(action, ply)
            state = game.state()
        self._send_json(HTTPStatus.OK, state)

    def _json_body(self) -> dict[str, Any]:
        """The request's JSON object ({} for an empty body), after checking where it comes
        from, its size and its type."""
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            raise RequestError(HTTPStatus.LENGTH_REQUIRED, "Content-Length is required")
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
