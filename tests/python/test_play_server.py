"""The play server over HTTP: games per client, the person's moves and the agents'
answers, the record download, and every refused request leaving the game unchanged."""

import http.client
import json
import socket
import struct
import threading
import time
import urllib.error
import urllib.request

import pytest

from tessly_rl.agents.registry import register, unregister
from tessly_rl.record import Record
from tessly_rl.render import board_owners
from tessly_rl.viewer.server import MAX_BODY, Limits, PlayServer


@pytest.fixture(scope="module")
def server():
    server = PlayServer(seat=1, agents=["greedy", "human", "random", "greedy"], seed=7)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def request(server, method, path, body=None, headers=None, raw=None):
    """(status, decoded JSON or text) of one request; `raw` is sent as the body as is."""
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    all_headers = {"Content-Type": "application/json"} if data is not None else {}
    all_headers.update(headers or {})
    req = urllib.request.Request(server.url.rstrip("/") + path, data=data, method=method, headers=all_headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as response:
            status, text, kind = response.status, response.read().decode(), response.headers["Content-Type"]
    except urllib.error.HTTPError as error:
        status, text, kind = error.code, error.read().decode(), error.headers["Content-Type"]
    return status, json.loads(text) if kind.startswith("application/json") else text


def new_game(server):
    status, state = request(server, "POST", "/api/games")
    assert status == 201
    return state


def test_page_and_new_games(server):
    status, page = request(server, "GET", "/")
    assert status == 200 and "<svg" in page and "tesslyPlay" in page
    first, second = new_game(server), new_game(server)
    assert first["id"] != second["id"] and len(first["id"]) >= 20
    # Seat 0's agent has moved; the person (seat 1) is to move from their corner.
    assert first["seat"] == 1 and first["toMove"] == 1 and first["plies"] == 1
    assert first["agents"] == ["greedy", "human", "random", "greedy"]
    assert first["legal"] and all([0, 19] in p["c"] for p in first["legal"])


def test_a_move_is_answered_and_other_games_are_untouched(server):
    game, other = new_game(server), new_game(server)
    move = max(game["legal"], key=lambda p: len(p["c"]))
    status, after = request(server, "POST", f"/api/games/{game['id']}/moves", {"action": move["a"], "ply": 1})
    assert status == 200 and after["toMove"] == 1 and after["plies"] == 5
    assert [e["seat"] for e in after["events"]] == [1, 2, 3, 0]
    assert after["events"][0]["cells"] == move["c"]
    for row, col in move["c"]:
        assert after["owners"][row * 20 + col] == 1
    assert request(server, "GET", f"/api/games/{other['id']}") == (200, other)


def _refused(server, game_id, legal):
    illegal = next(a for a in range(36400) if a not in {p["a"] for p in legal})
    moves = f"/api/games/{game_id}/moves"
    return [
        # (method, path, JSON body, raw body, headers, status, words of the message)
        ("POST", moves, None, b"{not json", None, 400, "not valid JSON"),
        ("POST", moves, None, b"\xff\xfe", None, 400, "not valid JSON"),
        ("POST", moves, [1], None, None, 400, "JSON object"),
        ("POST", moves, {"action": "12"}, None, None, 400, "action"),
        ("POST", moves, {"action": True}, None, None, 400, "action"),
        ("POST", moves, {"action": legal[0]["a"], "ply": "1"}, None, None, 400, "ply"),
        ("POST", moves, {"action": illegal}, None, None, 422, "not a legal placement"),
        ("POST", moves, {"action": -1}, None, None, 422, "not a legal placement"),
        ("POST", moves, {"action": 10**30}, None, None, 422, "not a legal placement"),
        ("POST", moves, {"action": legal[0]["a"], "ply": 0}, None, None, 409, "out of date"),
        ("POST", "/api/games/" + "x" * 22 + "/moves", {"action": legal[0]["a"]}, None, None, 404, "Unknown game"),
        ("GET", "/api/games/" + "x" * 22, None, None, None, 404, "Unknown game"),
        ("POST", moves, None, b"{" + b" " * MAX_BODY + b"}", None, 413, "over"),
        (
            "POST",
            moves,
            None,
            json.dumps({"action": legal[0]["a"]}).encode(),
            {"Content-Type": "text/plain"},
            415,
            "application/json",
        ),
        ("POST", moves, {"action": legal[0]["a"]}, None, {"Origin": "http://example.com"}, 403, "other sites"),
        ("GET", f"/api/games/{game_id}", None, None, {"Host": "evil.example:80"}, 403, "Host"),
        ("GET", f"/api/games/{game_id}", None, None, {"Host": "127.evil.example"}, 403, "Host"),
        ("PUT", moves, {"action": legal[0]["a"]}, None, None, 405, "PUT"),
        ("DELETE", f"/api/games/{game_id}", None, None, None, 405, "DELETE"),
        ("GET", "/etc/passwd", None, None, None, 404, "Nothing"),
        ("GET", f"/api/games/{game_id}/moves", None, None, None, 404, "Nothing"),
        ("POST", f"/api/games/{game_id}/record", {}, None, None, 404, "Nothing"),
    ]


def test_bad_requests_are_refused_and_change_nothing(server):
    game = new_game(server)
    path = f"/api/games/{game['id']}"
    for method, where, body, raw, headers, status, words in _refused(server, game["id"], game["legal"]):
        got, reply = request(server, method, where, body, headers, raw)
        assert (got, words in reply["error"]) == (status, True), (method, where, body, raw, headers, reply)
        assert request(server, "GET", path) == (200, game)

    # A body without Content-Length.
    connection = http.client.HTTPConnection(*server.server_address[:2], timeout=30)
    connection.putrequest("POST", path + "/moves")
    connection.putheader("Content-Type", "application/json")
    connection.endheaders()
    response = connection.getresponse()
    assert response.status == 411 and "Content-Length" in json.loads(response.read())["error"]
    connection.close()
    assert request(server, "GET", path) == (200, game)


def test_full_match_and_record_download(server):
    state = new_game(server)
    while not state["over"]:
        move = max(state["legal"], key=lambda p: (len(p["c"]), -p["a"]))
        status, state = request(server, "POST", f"/api/games/{state['id']}/moves", {"action": move["a"]})
        assert status == 200, state
    assert state["legal"] == [] and all(state["done"])
    status, reply = request(server, "POST", f"/api/games/{state['id']}/moves", {"action": 0})
    assert status == 409 and "over" in reply["error"]

    req = urllib.request.Request(server.url + f"api/games/{state['id']}/record")
    with urllib.request.urlopen(req, timeout=30) as response:
        assert "attachment" in response.headers["Content-Disposition"]
        record = Record.from_json(response.read())
    assert record.agents == ["greedy", "human", "random", "greedy"]
    game = record.replay()
    assert game.is_over and game.scores == state["scores"]
    assert state["owners"] == board_owners(game).reshape(-1).tolist()


def test_server_arguments_are_checked():
    with pytest.raises(ValueError, match="seat"):
        PlayServer(seat=4)
    for seat in (1.0, True):
        with pytest.raises(TypeError, match="seat must be an int"):
            PlayServer(seat=seat)
    with pytest.raises(TypeError, match="port must be an int"):
        PlayServer(port=8080.0)
    with pytest.raises(ValueError, match="agents"):
        PlayServer(agents=["greedy", "human", "nobody", "greedy"], seat=1)


def test_search_agents_answer_the_person():
    server = PlayServer(seat=2, agents=["lookahead", "mcts", "human", "greedy"], seed=3)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        state = new_game(server)
        assert state["agents"] == ["lookahead", "mcts", "human", "greedy"]
        assert state["toMove"] == 2 and state["plies"] == 2
        status, after = request(server, "POST", f"/api/games/{state['id']}/moves", {"action": state["legal"][0]["a"]})
        assert status == 200 and after["toMove"] == 2 and after["plies"] == 6
    finally:
        server.shutdown()
        server.server_close()


def _raw_post(server, path, headers, body=b"", address=None):
    """(status, message) of a POST sent with exactly these headers (a dict or (key, value) pairs)."""
    pairs = list(headers.items() if isinstance(headers, dict) else headers)
    connection = http.client.HTTPConnection(*(address or server.server_address[:2]), timeout=30)
    connection.putrequest("POST", path, skip_host=any(k == "Host" for k, _ in pairs), skip_accept_encoding=True)
    for key, value in pairs:
        connection.putheader(key, value)
    connection.endheaders(body)
    response = connection.getresponse()
    reply = response.status, json.loads(response.read()).get("error", "")
    connection.close()
    return reply


@pytest.mark.parametrize("length", ["²", "1²", "-1", "+5", "0x10", "5.0", "1_0", "", "9" * 5000])
def test_a_content_length_of_anything_but_ascii_digits_is_refused(server, length):
    game = new_game(server)
    path = f"/api/games/{game['id']}"
    headers = {"Content-Type": "application/json", "Content-Length": length}
    if length == "9" * 5000:  # a whole number, just too large for any body
        assert _raw_post(server, path + "/moves", headers)[0] == 413
    else:
        assert _raw_post(server, path + "/moves", headers) == (400, "Content-Length must be a whole number")
    assert request(server, "GET", path) == (200, game)


class Servers:
    """Fresh servers for one test: `new` makes one, `serve` starts its loop in a thread."""

    def __init__(self):
        self.made, self.serving = [], []

    def new(self, **kwargs):
        server = PlayServer(seed=1, **kwargs)
        self.made.append(server)
        return server

    def serve(self, server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.serving.append(server)
        return server


@pytest.fixture
def servers():
    made = Servers()
    yield made
    for server in made.serving:  # shutdown waits for a loop that runs
        server.shutdown()
    for server in made.made:
        server.server_close()


def _handler_threads():
    return [t for t in threading.enumerate() if "process_request_thread" in t.name]


def test_clients_that_hang_up_leave_no_traceback(servers, capfd):
    server = servers.serve(servers.new())
    host, port = server.server_address[:2]
    for n in range(20):
        client = socket.create_connection((host, port), timeout=10)
        if n % 2:  # a request whose answer finds the connection gone
            client.sendall(b"POST /api/games HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close with a reset
        client.close()
    deadline = time.monotonic() + 20
    while _handler_threads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert request(server, "GET", "/")[0] == 200
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Error" not in err, err


def test_many_pending_connections_are_held_until_accepted(servers):
    # Before the server accepts anything, the system must hold every connection in its
    # queue: with a short queue, connects beyond it wait for SYN retries and time out.
    pending = 256
    try:
        with open("/proc/sys/net/core/somaxconn") as limit:
            if int(limit.read()) < pending:
                pytest.skip("the system caps listen queues below the test's size")
    except OSError:
        pass
    server = servers.new()
    clients = []
    try:
        for _ in range(pending):
            clients.append(socket.create_connection(server.server_address[:2], timeout=3))
        servers.serve(server)
        assert request(server, "GET", "/")[0] == 200
    finally:
        for client in clients:
            client.close()


def test_a_remote_host_needs_consent_and_origins_are_the_servers_own(servers):
    with pytest.raises(ValueError, match="allow_remote"):
        PlayServer(host="0.0.0.0")
    server = servers.serve(servers.new(host="0.0.0.0", allow_remote=True))
    assert not server.loopback
    port = server.server_address[1]
    address = ("127.0.0.1", port)
    for origin, host, status in [
        # A rebinding site sends its own name in both headers: it is not this server.
        (f"http://evil.example:{port}", f"evil.example:{port}", 403),
        (f"http://127.0.0.1:{port + 1}", f"127.0.0.1:{port}", 403),
        (f"https://127.0.0.1:{port}", f"127.0.0.1:{port}", 403),
        (f"http://127.0.0.1:{port}", f"127.0.0.1:{port}", 201),
        (f"http://localhost:{port}", f"localhost:{port}", 403),  # a name the server was not given
    ]:
        headers = {"Host": host, "Origin": origin, "Content-Length": "0"}
        assert _raw_post(server, "/api/games", headers, address=address)[0] == status, origin
    local = servers.serve(servers.new(host="localhost"))
    headers = {"Host": "localhost", "Origin": f"http://localhost:{local.server_address[1]}", "Content-Length": "0"}
    assert _raw_post(local, "/api/games", headers)[0] == 201


def test_play_command_refuses_a_remote_host_without_consent(capsys):
    from tessly_rl.cli import main

    with pytest.raises(SystemExit) as exit:
        main(["play", "--host", "0.0.0.0"])
    assert exit.value.code == 2 and "--allow-remote" in capsys.readouterr().err


def _exchange(server, data, timeout=10):
    """Everything the server sends back for the raw bytes `data` until it closes."""
    client = socket.create_connection(server.server_address[:2], timeout=timeout)
    try:
        client.sendall(data)
        chunks = []
        while chunk := client.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        client.close()


@pytest.mark.parametrize(
    ("headers", "status", "words"),
    [
        (b"Content-Length: 0\r\nContent-Length: 75\r\n", 400, "one Content-Length"),
        (b"Content-Length: 75\r\nContent-Length: 75\r\n", 400, "one Content-Length"),
        (b"Content-Length: 75\r\nTransfer-Encoding: chunked\r\n", 400, "both"),
        (b"Transfer-Encoding: chunked\r\n", 411, "Transfer-Encoding"),
        (b"Host: evil.example\r\nContent-Length: 75\r\n", 400, "one Host"),
    ],
)
def test_a_request_of_unclear_length_or_host_is_refused(servers, headers, status, words):
    # Read by either of its lengths or hosts, the request would start a game.
    server = servers.serve(servers.new())
    head = b"POST /api/games HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    reply = _exchange(server, head + headers + b"\r\n" + b"{}" + b" " * 73)
    assert reply.startswith(b"HTTP/1.0 %d" % status) and words in json.loads(reply.split(b"\r\n\r\n", 1)[1])["error"]
    assert not server.games


class SlowAgent:
    """Registered as "test-slow": each call says it started, then holds until released
    (10 s at most) and plays the first legal action."""

    def __init__(self):
        self.started = threading.Event()
        self.release = threading.Event()
        self.calls = 0

    def __call__(self, observation):
        self.calls += 1
        self.started.set()
        self.release.wait(10)
        return int(observation.legal_actions()[0])


@pytest.fixture
def slow():
    agent = SlowAgent()
    register("test-slow", lambda seed=None: agent, replace=True)
    yield agent
    agent.release.set()
    unregister("test-slow")


SLOW_SEATS = ["human", "test-slow", "greedy", "greedy"]  # the person moves first


def _timed(server, method, path, body=None):
    start = time.monotonic()
    reply = request(server, method, path, body)
    return time.monotonic() - start, reply


def test_agents_thinking_in_one_game_delay_no_other_client(servers, slow):
    server = servers.serve(servers.new(agents=SLOW_SEATS, limits=Limits(reply_wait=0.5)))
    mine, other = new_game(server), new_game(server)
    move = {"action": mine["legal"][0]["a"], "ply": 0}
    # The move's answer waits half a second for the agents, then says they are thinking.
    status, state = request(server, "POST", f"/api/games/{mine['id']}/moves", move)
    assert slow.started.is_set() and (status, state["thinking"], state["plies"], state["legal"]) == (202, True, 1, [])
    timings = []
    for _ in range(5):
        took, reply = _timed(server, "GET", f"/api/games/{other['id']}")
        assert reply == (200, other)
        timings.append(took)
    took, (status, fresh) = _timed(server, "POST", "/api/games")
    timings.append(took)
    assert status == 201 and not fresh["thinking"]
    took, (status, reply) = _timed(server, "POST", f"/api/games/{mine['id']}/moves", move)
    timings.append(took)
    assert status == 409 and "still answering" in reply["error"]
    took, (status, record) = _timed(server, "GET", f"/api/games/{mine['id']}/record")
    timings.append(took)
    assert status == 200 and len(record["plies"]) == 1
    # Every answer came while the agent was still thinking, and quickly.
    assert not slow.release.is_set() and slow.calls == 1
    assert max(timings) < 0.25, timings

    slow.release.set()
    deadline = time.monotonic() + 20
    while state["thinking"] and time.monotonic() < deadline:
        time.sleep(0.05)
        status, state = request(server, "GET", f"/api/games/{mine['id']}")
    assert (status, state["thinking"], state["plies"], state["toMove"]) == (200, False, 4, 0)
    assert [e["seat"] for e in state["events"]] == [0, 1, 2, 3] and state["legal"]


def _send_move(server, game, keep=True):
    """Sends a move of `game` on a connection of its own, left open when `keep`."""
    client = socket.create_connection(server.server_address[:2], timeout=30)
    body = json.dumps({"action": game["legal"][0]["a"]}).encode()
    client.sendall(
        f"POST /api/games/{game['id']}/moves HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    if not keep:
        client.close()
    return client


def test_moves_whose_clients_hung_up_are_not_computed(servers, slow):
    server = servers.serve(servers.new(agents=SLOW_SEATS, limits=Limits(workers=1)))
    first, *others = [new_game(server) for _ in range(4)]
    waiting = _send_move(server, first)  # the one worker thinks on this one
    assert slow.started.wait(10)
    for game in others:
        _send_move(server, game, keep=False)
    # Queued behind the first, they are dropped once the server sees their clients gone.
    deadline = time.monotonic() + 10
    while any(request(server, "GET", f"/api/games/{g['id']}")[1]["thinking"] for g in others):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    slow.release.set()
    reply = waiting.makefile("rb").readline()
    waiting.close()
    assert reply.startswith(b"HTTP/1.0 200")
    assert slow.calls == 1  # the agent answered the first game's move only
    for game in others:
        assert request(server, "GET", f"/api/games/{game['id']}") == (200, game)
    assert request(server, "GET", f"/api/games/{first['id']}")[1]["plies"] == 4


def _start_from(server, address):
    """(status, state or message) of a new game started from the loopback `address`."""
    connection = http.client.HTTPConnection(*server.server_address[:2], timeout=30, source_address=(address, 0))
    connection.request("POST", "/api/games", body=b"", headers={"Content-Length": "0"})
    response = connection.getresponse()
    reply = response.status, json.loads(response.read())
    connection.close()
    return reply


def test_a_clients_many_games_evict_none_of_another_clients(servers):
    limits = Limits(games=6, games_per_client=3, creations=5, creation_rate=0.01, idle=1.0)
    server = servers.serve(servers.new(limits=limits))
    status, theirs = _start_from(server, "127.0.0.1")
    assert status == 201
    burst = [_start_from(server, "127.0.0.2") for _ in range(8)]
    # A client's burst is cut short, and at its own limit it forgets its own oldest games.
    assert [status for status, _ in burst] == [201] * 5 + [429] * 3
    assert "new games" in burst[-1][1]["error"]
    mine = [state["id"] for _, state in burst[:5]]
    assert [request(server, "GET", f"/api/games/{i}")[0] for i in mine] == [404, 404, 200, 200, 200]
    assert [_start_from(server, "127.0.0.3")[0] for _ in range(2)] == [201, 201]
    # The server is full of games in use: no one's is forgotten for a newcomer.
    status, reply = _start_from(server, "127.0.0.4")
    assert status == 503 and "all the games" in reply["error"]
    assert request(server, "GET", f"/api/games/{theirs['id']}") == (200, theirs)
    # Once the others' games are idle, the least recently used of them makes room.
    time.sleep(1.1)
    assert request(server, "GET", f"/api/games/{theirs['id']}")[0] == 200
    assert _start_from(server, "127.0.0.4")[0] == 201
    assert request(server, "GET", f"/api/games/{mine[2]}")[0] == 404
    assert request(server, "GET", f"/api/games/{theirs['id']}") == (200, theirs)


def test_limits_are_checked():
    for kwargs in ({"games": 0}, {"workers": 0}, {"reply_wait": 0}, {"creation_rate": -1.0}, {"idle": "1"}):
        with pytest.raises((TypeError, ValueError)):
            Limits(**kwargs)
    with pytest.raises(TypeError, match="limits"):
        PlayServer(limits={"games": 3})
