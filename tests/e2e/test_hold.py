"""The agent facing hostile clients on loopback: oversized heads and bodies, and more
kept-alive connections than it has descriptors for."""

import json
import os
import socket
import time

import requests

from conftest import BIN, Agent, base_config, free_port, send_in_background, start_process

KIB = 1024
MIB = 1024 * KIB


def head_of_size(total, method="GET", extra=b""):
    """A request head of exactly `total` bytes, made of 1000-byte fields (each far under
    any per-field limit), ending in the blank line."""
    start = f"{method} /health HTTP/1.1\r\nHost: t\r\n".encode() + extra
    fields = b""
    i = 0
    while len(start) + len(fields) + 2 + 1000 <= total:
        name = b"X-Pad-%05d: " % i
        fields += name + b"a" * (1000 - len(name) - 2) + b"\r\n"
        i += 1
    rest = total - len(start) - len(fields) - 2
    if rest > 0:
        name = b"X-Last: "
        fields += name + b"b" * (rest - len(name) - 2) + b"\r\n"
    head = start + fields + b"\r\n"
    assert len(head) == total
    return head


def exchange(port, request, timeout=10):
    """Sends `request` from a thread (the server may stop reading early) and returns the
    status of the first answer, 0 when the connection ends without one."""
    sock, sender = send_in_background(port, request, timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    finally:
        sender.join(timeout)
        sock.close()
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else 0


REQUESTS = [
    ("single 70 KiB field",
     b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (70 * KIB) + b"\r\n\r\n", {431}),
    ("header block just over 64 KiB", head_of_size(64 * KIB + 512), {431}),
    ("header block just under 64 KiB", head_of_size(64 * KIB - 512), {200}),
    ("GET with a 512 KiB body",
     head_of_size(2000, extra=b"Content-Length: %d\r\n" % (512 * KIB)) + b"x" * (512 * KIB),
     {200}),
    ("GET with a chunked body",
     head_of_size(2000, extra=b"Transfer-Encoding: chunked\r\n")
     + b"10000\r\n" + b"y" * 0x10000 + b"\r\n0\r\n\r\n", {200}),
    ("POST with a 2 MiB body",
     head_of_size(2000, "POST", b"Content-Length: %d\r\n" % (2 * MIB)) + b"z" * (2 * MIB),
     {413}),
    ("GET with a 2 MiB chunked body",
     head_of_size(2000, extra=b"Transfer-Encoding: chunked\r\n")
     + (b"100000\r\n" + b"w" * 0x100000 + b"\r\n") * 2 + b"0\r\n\r\n", {413}),
]


def test_oversized_requests_are_refused_and_the_agent_keeps_serving(agent):
    for name, request, statuses in REQUESTS:
        assert exchange(agent.port, request) in statuses, name
        r = requests.get(agent.url("/health"), timeout=5)
        assert r.status_code == 200, f"after {name}"
    # Bad requests are the client's fault: nothing for the operator's log.
    errors = [line for line in agent.drain() if "level=ERROR" in line]
    assert errors == []


def open_kept_alive(port, count):
    """`count` connections that each got one /health answer and stay open."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        assert data.startswith(b"HTTP/1.1 200"), data[:80]
        held.append(s)
    return held


def test_more_idle_connections_than_descriptors(tmp_path, fake_bin):
    port = free_port()
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps(base_config(port, ping_interval_seconds=1)))
    cfg.chmod(0o600)
    env = {k: v for k, v in os.environ.items() if k != "TARNWICK_PORT"}
    env["PATH"] = f"{fake_bin}:{env.get('PATH', '/usr/bin:/bin')}"
    env.pop("TARNWICK_APP_TOKEN", None)
    proc, lines = start_process(
        ["prlimit", "--nofile=256:256", "--", BIN, "run", "--config", str(cfg)], env, tmp_path)
    agent = Agent(proc, port, cfg, lines)
    held = []
    try:
        agent.wait_for_log("starting agent")
        agent.wait_ready()
        held = open_kept_alive(port, 400)

        started = time.monotonic()
        r = requests.get(agent.url("/health"), timeout=2)
        assert r.status_code == 200
        assert time.monotonic() - started < 2

        # A few collections and pings while the connections are held.
        def samples():
            return agent.get("/v1/history", timeout=2).json()["data"]["sample_count"]

        first = samples()
        deadline = time.monotonic() + 20
        while samples() < first + 3:
            assert time.monotonic() < deadline, "collections stalled"
            time.sleep(0.2)

        status = agent.get("/v1/status", timeout=2).json()["data"]
        assert status["hostname"] != ""
        assert status["uptime_seconds"] > 0
        assert agent.get("/v1/processes", timeout=2).json()["data"]["total"] > 0
        alerts = agent.get("/v1/alerts", timeout=2).json()["data"]["alerts"] or []
        assert "internet_offline" not in [a["type"] for a in alerts]
        output = agent.drain()
        assert not [line for line in output if "too many open files" in line], output[-5:]
    finally:
        for s in held:
            s.close()
        agent.stop()
