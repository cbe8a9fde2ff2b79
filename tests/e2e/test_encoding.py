"""Compressed answers and revalidation as clients see them: curl --compressed and requests
(automatic gzip) get the JSON of an identity request, Accept-Encoding picks the coding,
If-None-Match gives 304 without a body, tokens come before any of it, and a real Prometheus
scrapes gzip answers through a loopback relay that records what the agent sent."""

import gzip
import json
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import API_TOKEN, APP_TOKEN, Launcher, auth_headers, make_fake_bin

UNAUTHORIZED = b'{"success":false,"error":"unauthorized","message":"Invalid or missing token"}\n'


def raw_get(agent, path, headers):
    """One GET whose body is read as sent (no decoding); `None` values drop a header that
    requests would add, Accept-Encoding included."""
    r = requests.get(agent.url(path), headers=headers, timeout=15, stream=True)
    body = r.raw.read(decode_content=False)
    r.close()
    return r, body


def identity(agent, path):
    return raw_get(agent, path, {**auth_headers(), "Accept-Encoding": None})


def settled(agent, path, tries=50):
    """The identity bytes of `path` once two fetches in a row agree (the start-up ping
    round may still install a snapshot just after the first collection)."""
    _, last = identity(agent, path)
    for _ in range(tries):
        r, body = identity(agent, path)
        if body == last:
            return r, body
        last = body
    raise AssertionError(f"{path} kept changing")


@pytest.fixture(scope="module")
def quiet_agent(tmp_path_factory):
    """An agent that collects once at start and then not for an hour; the tests only read."""
    directory = tmp_path_factory.mktemp("quiet")
    launcher = Launcher(directory, make_fake_bin(directory / "fakebin"))
    a = launcher.start(collect_interval_seconds=3600)
    a.wait_ready()
    yield a
    launcher.stop_all()


def same_snapshot(agent, path, fetch):
    """fetch() between two identity fetches that agree, so all three saw one snapshot;
    returns (identity bytes, fetch's result)."""
    for _ in range(20):
        _, before = identity(agent, path)
        got = fetch()
        _, after = identity(agent, path)
        if before == after:
            return before, got
    raise AssertionError(f"{path} changed under every try")


@pytest.mark.parametrize("path", ["/v1/dashboard", "/v1/processes", "/metrics"])
def test_compressing_clients_get_the_identity_json(shared_agent, path):
    agent = shared_agent
    if path == "/metrics":  # its counters move with every request; compare its families
        r = requests.get(agent.url(path), headers=auth_headers(), timeout=15)
        assert r.headers["Content-Encoding"] == "gzip"
        assert r.headers["Vary"] == "Accept-Encoding"
        assert 'tarnwick_build_info{version="1.0.0"} 1\n' in r.text
        return

    plain, r = same_snapshot(agent, path, lambda: requests.get(
        agent.url(path), headers=auth_headers(), timeout=15))
    assert len(plain) >= 1024
    assert r.headers["Content-Encoding"] == "gzip", "requests asks for gzip by itself"
    assert r.content == plain
    assert json.loads(r.content) == json.loads(plain)

    if shutil.which("curl"):
        def curl():
            out = subprocess.run(
                ["curl", "-sS", "--compressed", "-D", "-", "-o", "/dev/stdout",
                 "-H", f"Authorization: Bearer {API_TOKEN}", "-H", f"X-App-Token: {APP_TOKEN}",
                 agent.url(path)], capture_output=True, timeout=15, check=True).stdout
            head, _, body = out.partition(b"\r\n\r\n")
            return head.lower(), body
        plain, (head, body) = same_snapshot(agent, path, curl)
        assert b"\r\ncontent-encoding: gzip\r\n" in head
        assert body == plain


@pytest.mark.parametrize("name,accept,coded", [
    ("no header", None, False),
    ("gzip refused", "gzip;q=0", False),
    ("identity", "identity", False),
    ("br only", "br", False),
    ("wildcard", "*", True),
    ("gzip", "gzip", True),
    ("gzip below identity", "identity;q=1, gzip;q=0.5", False),
])
def test_accept_encoding_picks_the_coding(quiet_agent, name, accept, coded):
    r0, plain = settled(quiet_agent, "/v1/dashboard")
    r, body = raw_get(quiet_agent, "/v1/dashboard", {**auth_headers(), "Accept-Encoding": accept})
    assert r.status_code == 200, name
    assert r.headers["Vary"] == "Accept-Encoding", name
    assert r.headers["Cache-Control"] == "no-cache", name
    assert int(r.headers["Content-Length"]) == len(body), name
    if coded:
        assert r.headers["Content-Encoding"] == "gzip", name
        assert gzip.decompress(body) == plain, name
        assert len(body) * 2 < len(plain), name
        assert r.headers["ETag"] != r0.headers["ETag"], "another representation, another tag"
    else:
        assert "Content-Encoding" not in r.headers, name
        assert body == plain, name
        assert r.headers["ETag"] == r0.headers["ETag"], name


def test_small_answers_and_errors_are_never_compressed(quiet_agent):
    asked = {**auth_headers(), "Accept-Encoding": "gzip"}
    r, body = raw_get(quiet_agent, "/v1/users", asked)
    assert r.status_code == 200 and len(body) < 1024
    assert "Content-Encoding" not in r.headers
    assert r.headers["ETag"]
    for path, headers, status in [
        ("/v1/dashboard", {"Accept-Encoding": "gzip"}, 401),
        ("/v1/nope", asked, 404),
        ("/v1/dashboard/", asked, 404),
        ("/health", {"Accept-Encoding": "gzip"}, 200),
    ]:
        r, body = raw_get(quiet_agent, path, headers)
        assert r.status_code == status, path
        assert "Content-Encoding" not in r.headers, path
        assert "ETag" not in r.headers, path
    r = requests.post(quiet_agent.url("/v1/dashboard"), headers=asked, timeout=15)
    assert r.status_code == 405 and "Content-Encoding" not in r.headers


@pytest.mark.parametrize("coding", [None, "gzip"])
def test_if_none_match_gives_304(quiet_agent, coding):
    path = "/v1/dashboard"
    settled(quiet_agent, path)
    ask = {**auth_headers(), "Accept-Encoding": coding}
    first, _ = raw_get(quiet_agent, path, ask)
    tag = first.headers["ETag"]
    cases = [
        ("matching tag", ask, tag, 304),
        ("list with one match", ask, f'"0000", {tag}, "ffff"', 304),
        ("weak form", ask, "W/" + tag, 304),
        ("star", ask, "*", 304),
        ("other tag", ask, '"0123456789abcdef0123456789abcdef"', 200),
        ("wrong api token", {**ask, "Authorization": "Bearer " + "x" * 40}, tag, 401),
        ("no app token", {**ask, "X-App-Token": None}, tag, 401),
    ]
    for name, headers, inm, status in cases:
        r, body = raw_get(quiet_agent, path, {**headers, "If-None-Match": inm})
        assert r.status_code == status, name
        if status == 304:
            assert body == b"", name
            assert "Content-Length" not in r.headers, name
            assert "Content-Encoding" not in r.headers, name
            assert r.headers["ETag"] == tag, name
            assert r.headers["Cache-Control"] == "no-cache", name
            assert r.headers["Vary"] == "Accept-Encoding", name
        elif status == 401:
            assert body == UNAUTHORIZED, name
            assert "ETag" not in r.headers, name
        else:
            assert r.headers["ETag"] == tag, name
            assert len(body) == int(r.headers["Content-Length"]) > 0, name
    # The identity form's tag does not stand for the gzip form, and back.
    other = {**ask, "Accept-Encoding": None if coding else "gzip"}
    r, body = raw_get(quiet_agent, path, {**other, "If-None-Match": tag})
    assert r.status_code == 200 and body and r.headers["ETag"] != tag


def test_a_new_collection_makes_the_tag_stale(shared_agent):
    agent = shared_agent
    ask = {**auth_headers(), "Accept-Encoding": "gzip"}
    first, _ = raw_get(agent, "/v1/dashboard", ask)
    tag = first.headers["ETag"]
    end = time.time() + 20
    while True:
        r, body = raw_get(agent, "/v1/dashboard", {**ask, "If-None-Match": tag})
        if r.status_code != 304 or time.time() > end:
            break
        time.sleep(0.1)
    assert r.status_code == 200, "the dashboard never changed"
    assert r.headers["ETag"] != tag
    assert r.headers["Content-Encoding"] == "gzip"
    assert json.loads(gzip.decompress(body))["success"] is True


class Relay:
    """A loopback TCP relay that keeps the first bytes each upstream connection answered."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.answers = []
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            threading.Thread(target=self._pipe, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, True), daemon=True).start()

    def _pipe(self, src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record:
                    with self.lock:
                        self.answers.append(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def seen(self):
        with self.lock:
            return b"".join(self.answers)

    def close(self):
        self.closed = True
        self.server.close()


def test_prometheus_scrapes_gzip_answers(shared_agent, prometheus):
    relay = Relay(shared_agent.port)
    try:
        prometheus(relay.port).scraped_memory()
        answered = relay.seen()
        assert answered.startswith(b"HTTP/1.1 200 OK\r\n"), answered[:200]
        head = answered.split(b"\r\n\r\n", 1)[0].lower()
        assert b"\r\ncontent-encoding: gzip\r\n" in head, head
    finally:
        relay.close()
