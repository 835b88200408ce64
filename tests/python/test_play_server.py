"""The play server over HTTP: games per client, the person's moves and the agents'
answers, the record download, and every refused request leaving the game unchanged."""

import http.client
import json
import threading
import urllib.error
import urllib.request

import pytest

from tessly_rl.record import Record
from tessly_rl.render import board_owners
from tessly_rl.viewer.server import MAX_BODY, PlayServer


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
