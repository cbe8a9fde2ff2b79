"""The HTTP front seen from a client: token checks, answers outside the chain, keep-alive,
requests the server cannot read, time limits and the graceful stop."""

import http.client
import json
import select
import signal
import socket
import time

import pytest
import requests

from conftest import API_TOKEN, APP_TOKEN, auth_headers, free_port

@pytest.fixture
def agent(shared_agent):
    """The tests here only read from the agent (those that stop one start their own), so
    they share one."""
    return shared_agent


UNAUTHORIZED = b'{"success":false,"error":"unauthorized","message":"Invalid or missing token"}\n'
METHOD_NOT_ALLOWED = (
    b'{"error":"method_not_allowed","message":"Method not allowed","success":false}\n')
PLAIN = "text/plain; charset=utf-8"


def raw_request(port, method, path, headers=None):
    """One request on a fresh connection, the path sent exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


def read_answer(sock):
    """Reads one HTTP answer from a socket: (status, lower-case headers, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, {}, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    return s


@pytest.mark.parametrize("name,headers,status", [
    ("no tokens", {}, 401),
    ("bearer", auth_headers(), 200),
    ("lower-case bearer", {"Authorization": "bearer " + API_TOKEN, "X-App-Token": APP_TOKEN}, 200),
    ("agent header", {"X-Agent-Token": API_TOKEN, "X-App-Token": APP_TOKEN}, 200),
    ("basic falls back to agent header",
     {"Authorization": "Basic dXNlcjpwYXNz", "X-Agent-Token": API_TOKEN, "X-App-Token": APP_TOKEN},
     200),
    ("blank bearer with right agent header",
     {"Authorization": "Bearer    ", "X-Agent-Token": API_TOKEN, "X-App-Token": APP_TOKEN}, 401),
    ("surrounding unicode blanks",
     {"Authorization": "Bearer \u00a0".encode() + API_TOKEN.encode() + "\u2029".encode(),
      "X-App-Token": "\u3000\u0085".encode() + APP_TOKEN.encode() + "\u2003".encode()}, 200),
    ("missing app token", {"Authorization": "Bearer " + API_TOKEN}, 401),
    ("wrong app token", {"Authorization": "Bearer " + API_TOKEN, "X-App-Token": "0000000000"}, 401),
    ("wrong api token", {"Authorization": "Bearer nope", "X-App-Token": APP_TOKEN}, 401),
])
def test_token_rules_over_the_wire(agent, name, headers, status):
    got, h, body = raw_request(agent.port, "GET", "/v1/status", headers)
    assert got == status, name
    assert "date" in h
    assert h["content-length"] == str(len(body))
    if status == 401:
        assert body == UNAUTHORIZED
        assert h["content-type"] == "application/json"
        assert h["x-agent-version"] == "1.0.0"
        assert "cache-control" not in h
        assert "x-content-type-options" not in h
    else:
        # Answers that carry an entity tag may be kept, but only revalidated before use.
        assert h["cache-control"] == "no-cache"
        assert body.startswith(b'{"data":{') and body.endswith(b',"success":true}\n')


def test_health_needs_no_token(agent):
    r = agent.get("/health", auth=False)
    assert r.status_code == 200
    assert list(json.loads(r.text, object_pairs_hook=lambda p: p)) == [
        ("success", True), ("service", "tarnwick"), ("status", "online"), ("version", "1.0.0"),
        ("timestamp", r.json()["timestamp"])]
    assert r.text.endswith("}\n")
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Cache-Control"] == "no-store"


@pytest.mark.parametrize("method,path,status,location", [
    ("GET", "/nope", 404, None),
    ("GET", "/v1/status/", 404, None),
    ("POST", "/nope", 404, None),
    ("GET", "/v1//status", 301, "/v1/status"),
    ("GET", "/v1/./processes?limit=3", 301, "/v1/processes?limit=3"),
    ("GET", "/v1/../health", 301, "/health"),
    ("POST", "/v1/status", 405, None),
    ("POST", "/health", 405, None),
    ("DELETE", "/v1/cpu", 405, None),
])
def test_answers_outside_the_chain(agent, method, path, status, location):
    got, headers, body = raw_request(agent.port, method, path)
    assert got == status
    assert "x-agent-version" not in headers
    assert "cache-control" not in headers
    assert "date" in headers
    assert headers["content-length"] == str(len(body))
    if status == 404:
        assert body == b"404 page not found\n"
        assert headers["content-type"] == PLAIN
        assert headers["x-content-type-options"] == "nosniff"
    elif status == 301:
        assert headers["location"] == location
    else:
        assert body == METHOD_NOT_ALLOWED
        assert headers["content-type"] == PLAIN
        assert "allow" not in headers


def test_head_is_not_allowed_and_has_no_body(agent):
    with connect(agent.port) as s:
        hdrs = "".join(f"{k}: {v}\r\n" for k, v in auth_headers().items())
        s.sendall(f"HEAD /v1/status HTTP/1.1\r\nHost: t\r\n{hdrs}\r\n".encode()
                  + b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while data.count(b"HTTP/1.1 ") < 2 or not data.endswith(b"}\n"):
            chunk = s.recv(65536)
            assert chunk
            data += chunk
    first, second = data.split(b"HTTP/1.1 200", 1)
    assert first.startswith(b"HTTP/1.1 405")
    assert first.endswith(b"\r\n\r\n")  # headers only, then the next answer
    assert b'"service":"tarnwick"' in second


def test_keep_alive_serves_several_requests_on_one_connection(agent):
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=15)
    for _ in range(3):
        conn.request("GET", "/health")
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
        assert resp.getheader("Connection") is None
    conn.close()


def test_requests_the_server_cannot_read(agent):
    cases = [
        ("oversized header",
         b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n", 431),
        ("not http", b"HELLO\r\n\r\n", 400),
        ("bad header line", b"GET /health HTTP/1.1\r\nno colon\r\n\r\n", 400),
    ]
    for name, request, status in cases:
        with connect(agent.port) as s:
            s.sendall(request)
            got, headers, _ = read_answer(s)
            assert got == status, name
            assert headers.get("connection") == "close", name
        assert agent.get("/health", auth=False).status_code == 200, name


def test_silent_client_is_disconnected_after_the_header_limit(agent):
    with connect(agent.port) as s:
        # Still open well before the limit...
        readable, _, _ = select.select([s], [], [], 5)
        assert not readable
        # ...and closed by the server not long after it.
        readable, _, _ = select.select([s], [], [], 15)
        assert readable
        assert s.recv(1) == b""


def open_connections(agent):
    """The agent's own count of open client connections, this request's included."""
    text = agent.get("/metrics").text
    for line in text.splitlines():
        if line.startswith("tarnwick_http_open_connections "):
            return float(line.split()[1])
    raise AssertionError("no open-connection gauge in /metrics")


def wait_until(condition, what, timeout=20):
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, what
        time.sleep(0.05)


def refuses_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def test_stop_signal_lets_a_request_in_progress_finish(agent_factory):
    agent = agent_factory()
    with connect(agent.port) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n")
        # The connection is the agent's once it counts it beside the one asking.
        wait_until(lambda: open_connections(agent) >= 2, "the connection was never accepted")
        agent.proc.send_signal(signal.SIGTERM)
        # The listener closes only after the stop has begun, so the answer must say close.
        wait_until(lambda: refuses_connections(agent.port), "the listener never closed")
        s.sendall(b"\r\n")
        status, headers, body = read_answer(s)
    assert status == 200
    assert headers.get("connection") == "close", headers
    assert b'"status":"online"' in body
    assert agent.proc.wait(timeout=15) == 0


def test_port_in_use_is_logged_and_exits_zero(agent_factory):
    port = free_port()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        agent = agent_factory(port=port, wait='msg="server error"')
        assert agent.proc.wait(timeout=15) == 0
    line = agent.wait_for_log('msg="server error"')
    assert f'error="listen tcp 127.0.0.1:{port}: bind: address already in use"' in line


def test_wildcard_ipv6_host_serves_both_families(agent_factory):
    agent = agent_factory(listen_host="::")
    agent.wait_for_log(f"addr=[::]:{agent.port}")
    assert requests.get(f"http://127.0.0.1:{agent.port}/health", timeout=10).status_code == 200
    try:
        r = requests.get(f"http://[::1]:{agent.port}/health", timeout=10)
    except requests.ConnectionError:
        pytest.skip("no IPv6 loopback here")
    assert r.status_code == 200
