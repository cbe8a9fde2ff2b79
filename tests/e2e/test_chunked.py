"""Chunked request framing from a hostile client: chunk lines, extensions and trailers
count against the 64 KiB head limit, and a line or trailer that never ends is refused
without the agent holding what the client sends."""

import threading

import pytest
import requests

from conftest import API_TOKEN, send_in_background

KIB = 1024
MIB = 1024 * KIB
LIMIT = 64 * KIB

CHUNKED_HEAD = b"GET /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"


def trailer_of_size(total):
    """A trailer section (fields and the closing blank line) of exactly `total` bytes, in
    1000-byte fields."""
    fields = b""
    i = 0
    while len(fields) + 1000 + 2 <= total:
        name = b"X-T%05d: " % i
        fields += name + b"a" * (1000 - len(name) - 2) + b"\r\n"
        i += 1
    rest = total - len(fields) - 2
    if rest > 0:
        name = b"X-L: "
        fields += name + b"b" * (rest - len(name) - 2) + b"\r\n"
    out = fields + b"\r\n"
    assert len(out) == total
    return out


def read_answer(sock):
    """One answer from `sock`: its status, or 0 when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ", 2)[1])


def send_and_answer(port, request, timeout=15):
    """Sends `request` from a thread (the agent may stop reading early) and returns the
    status of the first answer (0: none) and whether the connection was closed after it,
    told by a second request on it getting no answer."""
    sock, sender = send_in_background(port, request, timeout)
    status = 0
    closed = True
    try:
        status = read_answer(sock)
        sender.join(timeout)
        if status:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n")
            closed = read_answer(sock) != 200
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        sender.join(timeout)
        sock.close()
    return status, closed


ENDLESS = b"a" * (4 * MIB)

ROWS = [
    # (name, bytes after the head, status, connection closed)
    ("endless chunk extension", b"1;e=" + ENDLESS, 431, True),
    ("endless chunk-size line", b"0" * (4 * MIB), 431, True),
    ("endless trailer field", b"0\r\nX-T: " + ENDLESS, 431, True),
    ("many small trailer fields", b"0\r\n" + b"X-T: a\r\n" * 20000 + b"\r\n", 431, True),
    ("long extensions over many chunks add up",
     (b"1;e=" + b"x" * 1000 + b"\r\nA\r\n") * 80 + b"0\r\n\r\n", 431, True),
    ("trailer just under the limit",
     b"0\r\n" + trailer_of_size(LIMIT - len(CHUNKED_HEAD) - 3 - 200), 200, False),
    ("trailer just over the limit",
     b"0\r\n" + trailer_of_size(LIMIT - len(CHUNKED_HEAD) - 3 + 200), 431, True),
]


@pytest.mark.parametrize("name,rest,status,closed", ROWS, ids=[r[0] for r in ROWS])
def test_chunk_framing_is_bounded_like_the_head(agent, name, rest, status, closed):
    got, was_closed = send_and_answer(agent.port, CHUNKED_HEAD + rest)
    assert got == status, name
    assert was_closed == closed, name
    assert requests.get(agent.url("/health"), timeout=5).status_code == 200, f"after {name}"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing")


def test_endless_chunk_framing_costs_no_memory(agent):
    agent.wait_ready()
    pid = agent.proc.pid
    idle = status_kib(pid, "VmRSS")
    # Resets the peak resident size to the current one, so VmHWM shows this test's peak.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    requests_ = [CHUNKED_HEAD + b"1;e=" + b"e" * (16 * MIB),
                 CHUNKED_HEAD + b"0\r\nX-T: " + b"t" * (16 * MIB)]
    results = [None] * 20

    def one(i):
        results[i] = send_and_answer(agent.port, requests_[i % 2], timeout=30)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(431, True)] * 20
    peak = status_kib(pid, "VmHWM")
    assert peak - idle <= 6 * KIB, f"idle {idle} KiB, peak {peak} KiB"
    assert requests.get(agent.url("/health"), timeout=5).status_code == 200


def other_4xx(agent):
    r = requests.get(agent.url("/metrics"), headers={"Authorization": "Bearer " + API_TOKEN},
                     timeout=5)
    assert r.status_code == 200
    for line in r.text.splitlines():
        if line.startswith('tarnwick_http_requests_total{route="other",code="4xx"}'):
            return float(line.rsplit(" ", 1)[1])
    return 0.0


def test_requests_refused_before_routing_are_counted(agent):
    before = other_4xx(agent)
    refused = [
        (b"HELLO\r\n\r\n", 400),
        (b"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (70 * KIB) + b"\r\n\r\n", 431),
        (CHUNKED_HEAD + b"0\r\nX-T: " + b"t" * (1 * MIB), 431),
        (b"GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (2 * MIB)
         + b"z" * (2 * MIB), 413),
    ]
    for request, status in refused:
        assert send_and_answer(agent.port, request) == (status, True)
    assert other_4xx(agent) == before + len(refused)
