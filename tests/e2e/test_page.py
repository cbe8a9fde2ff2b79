"""The browser page over HTTP: its headers, its files named by content, its weight on the
wire, and the JSON routes left as they were."""

import gzip
import hashlib
import http.client
import json
import os
import re
import signal
from html.parser import HTMLParser

import pytest

from conftest import (BIN, FAKE_SYSTEMCTL, FAKE_WHO, Agent, base_config, free_port,
                      start_process)

POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; frame-ancestors 'none'")
TYPES = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".svg": "image/svg+xml"}
# Page and files together, compressed as a browser receives them.
MAX_COMPRESSED = 150 * 1000


def fetch(agent, path, headers=None):
    """One GET with the raw body as sent (no decompression); (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=15)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


class Refs(HTMLParser):
    """Every src and href of the page, and anything that would be inline code or style."""

    def __init__(self):
        super().__init__()
        self.refs = []
        self.inline = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("src", "href"):
            if key in a:
                self.refs.append(a[key])
        if tag == "script" and "src" not in a:
            self.inline.append("script without src")
        if tag == "style":
            self.inline.append("style element")
        for key in a:
            if key == "style" or key.startswith("on"):
                self.inline.append(f"{tag} {key}=")


@pytest.fixture(scope="module")
def page_agent(tmp_path_factory):
    """One agent for the whole file: the page needs no collection and nothing here changes
    the agent's state."""
    tmp = tmp_path_factory.mktemp("page")
    fake = tmp / "fakebin"
    fake.mkdir()
    for name, text in (("systemctl", FAKE_SYSTEMCTL), ("who", FAKE_WHO)):
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    port = free_port()
    cfg_path = tmp / "config.json"
    cfg_path.write_text(json.dumps(base_config(port)))
    cfg_path.chmod(0o600)
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARNWICK_PORT", "TARNWICK_APP_TOKEN")}
    env["PATH"] = f"{fake}:{env.get('PATH', '/usr/bin:/bin')}"
    proc, lines = start_process([BIN, "run", "--config", str(cfg_path)], env, tmp)
    agent = Agent(proc, port, cfg_path, lines)
    try:
        agent.wait_for_log("starting agent")
        yield agent
    finally:
        agent.stop(signal.SIGKILL, timeout=5)


@pytest.fixture
def page(page_agent):
    agent = page_agent
    status, headers, body = fetch(agent, "/")
    parser = Refs()
    parser.feed(body.decode("utf-8"))
    return agent, status, headers, body, parser


def check_common(headers, name):
    assert headers["content-security-policy"] == POLICY, name
    assert headers["x-content-type-options"] == "nosniff", name
    assert headers["referrer-policy"] == "no-referrer", name
    assert headers["vary"] == "Accept-Encoding", name
    assert "set-cookie" not in headers, name


def test_page_is_served_without_tokens_with_strict_headers(page):
    _, status, headers, body, parser = page
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["cache-control"] == "no-cache"
    assert "content-encoding" not in headers
    check_common(headers, "/")
    assert body.startswith(b"<!DOCTYPE html>")
    assert parser.inline == []
    # Everything the page loads comes from the agent itself, by relative path.
    assert parser.refs and all(r.startswith("ui/") for r in parser.refs), parser.refs


def test_files_are_named_by_content_and_cached_for_good(page):
    agent, _, _, _, parser = page
    files = sorted(set(parser.refs))
    assert {re.sub(r"\.[0-9a-f]{16}\.", ".", f) for f in files} == {
        "ui/app.js", "ui/app.css", "ui/chart.js", "ui/icon.svg"}
    for ref in files:
        status, headers, body = fetch(agent, "/" + ref)
        assert status == 200, ref
        stem, digest, ext = ref.rsplit(".", 2)
        assert hashlib.sha256(body).hexdigest()[:16] == digest, ref
        assert headers["content-type"] == TYPES["." + ext], ref
        assert headers["cache-control"] == "public, max-age=31536000, immutable", ref
        assert "content-encoding" not in headers, ref
        check_common(headers, ref)


@pytest.mark.parametrize("accept", ["gzip", "gzip, deflate, br, zstd", "*"])
def test_compressed_answers_are_the_same_files(page, accept):
    agent, _, _, _, parser = page
    for path in ["/"] + ["/" + r for r in sorted(set(parser.refs))]:
        _, _, plain = fetch(agent, path)
        status, headers, packed = fetch(agent, path, {"Accept-Encoding": accept})
        assert status == 200, path
        assert headers["content-encoding"] == "gzip", path
        assert int(headers["content-length"]) == len(packed), path
        assert gzip.decompress(packed) == plain, path
        check_common(headers, path)


def test_page_weight_stays_small(page):
    agent, _, _, _, parser = page
    total_plain = total_packed = 0
    for path in ["/"] + ["/" + r for r in sorted(set(parser.refs))]:
        total_plain += len(fetch(agent, path)[2])
        total_packed += len(fetch(agent, path, {"Accept-Encoding": "gzip"})[2])
    assert total_packed <= MAX_COMPRESSED, (total_packed, total_plain)
    assert total_packed < total_plain


@pytest.mark.parametrize("path", ["/ui/", "/ui", "/ui/app.js", "/index.html", "/ui/../ui/x.js"])
def test_other_paths_under_the_page_stay_unknown(page, path):
    agent = page[0]
    status, headers, body = fetch(agent, path)
    if path == "/ui/../ui/x.js":
        assert status == 301 and headers["location"] == "/ui/x.js"
        return
    assert status == 404
    assert body == b"404 page not found\n"
    assert "content-security-policy" not in headers


def test_json_routes_keep_their_headers(page):
    agent = page[0]
    r = agent.get("/v1/status")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Cache-Control"] == "no-cache"
    assert "Content-Security-Policy" not in r.headers
    assert agent.get("/v1/status", auth=False).status_code == 401
    assert agent.get("/health", auth=False).json()["status"] == "online"
