"""Reachability as a client sees it: /v1/ping with the real ping against 127.0.0.1 and
/v1/dns against a dnsmasq on a loopback address. Nothing here leaves loopback: the one
non-loopback ping target is disabled, and the undialable DNS server text is never sent."""

import calendar
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN, base_config, free_port

DNSMASQ = "/usr/sbin/dnsmasq"


def dns_query(name, qtype=1, ident=0x4242):
    header = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + qname + struct.pack(">HH", qtype, 1)


def answers(address, name="google.com"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        try:
            s.sendto(dns_query(name), (address, 53))
            data, _ = s.recvfrom(4096)
        except OSError:
            return False
        return len(data) >= 12 and data[:2] == b"\x42\x42"


@pytest.fixture
def dnsmasq():
    """A dnsmasq on 127.53.x.y:53 that knows the two test domains and nothing else."""
    if not os.access(DNSMASQ, os.X_OK):
        pytest.skip("dnsmasq not installed")
    # An address no other living process picks: the pid spread over the last 22 bits.
    pid = os.getpid()
    for n in range(5):
        address = f"127.{64 + ((pid >> 16) & 63)}.{(pid >> 8) & 255}.{(pid + n) & 255}"
        proc = subprocess.Popen(
            [DNSMASQ, "-k", "--conf-file=/dev/null", "--pid-file=", "--no-resolv", "--no-hosts",
             "--bind-interfaces", f"--listen-address={address}", "--port=53",
             "--host-record=google.com,198.51.100.10,2001:db8::10",
             "--host-record=cloudflare.com,198.51.100.20,2001:db8::20",
             "--log-facility=/dev/null"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 5
        while time.time() < end and proc.poll() is None and not answers(address):
            time.sleep(0.05)
        if proc.poll() is None and answers(address):
            yield address
            proc.terminate()
            proc.wait(timeout=10)
            return
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    pytest.skip("no loopback address free for dnsmasq")


def poll_data(agent, path, ready, timeout=30):
    end = time.time() + timeout
    body = None
    while time.time() < end:
        r = agent.get(path)
        if r.status_code == 200:
            body = r.json()
            if ready(body["data"]):
                return r, body["data"]
        time.sleep(0.2)
    raise AssertionError(f"{path} never became ready; last body {body}")


def resolv_conf_servers():
    try:
        text = open("/etc/resolv.conf").read()
    except OSError:
        return None
    out = []
    for line in text.split("\n"):
        line = line.strip()
        if line.startswith("nameserver "):
            fields = line.split()
            if len(fields) >= 2:
                out.append(fields[1])
    return out or None


@pytest.mark.skipif(shutil.which("ping") is None, reason="no ping installed")
def test_ping_reports_loopback_online(agent_factory):
    agent = agent_factory(
        ping_interval_seconds=2,
        ping_targets=[
            {"name": "loopback", "host": "127.0.0.1", "enabled": True},
            {"name": "documentation", "host": "192.0.2.1", "enabled": False},
        ])
    agent.wait_ready()
    r, data = poll_data(agent, "/v1/ping", lambda d: d.get("internet_status") == "online")
    assert r.headers["Content-Type"].startswith("application/json")
    assert list(data) == ["internet_status", "targets"]
    assert len(data["targets"]) == 1
    t = data["targets"][0]
    assert list(t) == ["name", "host", "status", "latency_ms", "packet_loss_percent",
                       "last_checked"]
    assert (t["name"], t["host"], t["status"]) == ("loopback", "127.0.0.1", "online")
    assert t["packet_loss_percent"] == 0
    assert t["latency_ms"] >= 0
    assert len(t["last_checked"]) == 20 and t["last_checked"].endswith("Z")


def test_dns_against_local_server(agent_factory, dnsmasq):
    agent = agent_factory(
        ping_interval_seconds=2,
        ping_targets=[{"name": "off", "host": "127.0.0.1", "enabled": False}],
        dns_targets=[
            {"name": "local", "server": dnsmasq, "enabled": True},
            {"name": "off", "server": "192.0.2.53", "enabled": False},
            {"name": "with port", "server": "1.1.1.1:5353", "enabled": True},
        ])
    agent.wait_ready()
    r, data = poll_data(agent, "/v1/dns", lambda d: bool(d.get("tests")))
    assert list(data) == ["configured_servers", "tests"]
    assert data["configured_servers"] == resolv_conf_servers()
    tests = data["tests"]
    assert [(t["server"], t["domain"]) for t in tests] == [
        (dnsmasq, "google.com"), (dnsmasq, "cloudflare.com"),
        ("1.1.1.1:5353", "google.com"), ("1.1.1.1:5353", "cloudflare.com")]
    assert tests[0]["resolved"] is True
    assert sorted(tests[0]["resolved_ips"]) == ["198.51.100.10", "2001:db8::10"]
    assert sorted(tests[1]["resolved_ips"]) == ["198.51.100.20", "2001:db8::20"]
    for t in tests[2:]:
        assert t["resolved"] is False
        assert "resolved_ips" not in t
        assert t["response_time_ms"] >= 0
    # The failed test's key is left out of the body itself, not written as null.
    assert r.text.count('"resolved_ips"') == 2
    # No ping target is enabled: an empty list, not null.
    _, ping = poll_data(agent, "/v1/ping", lambda d: d.get("internet_status") == "unknown")
    assert ping["targets"] == []


# ---- reachability faults never stall the host's own figures ------------------------------

def loopback_for(role, n=0):
    """A loopback address no other living process picks: the pid spread over the last 22
    bits, `role` keeping this process's own addresses apart, `n` stepping past a stranger."""
    pid = os.getpid()
    return f"127.{128 + 16 * role + ((pid >> 18) & 15)}.{(pid >> 8) & 255}.{(pid + n) & 255}"


class SilentDNSServer:
    """A UDP socket on port 53 that takes queries, notes when each arrived and never
    answers."""

    def __init__(self, role):
        for n in range(5):
            address = loopback_for(role, n)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((address, 53))
            except OSError:
                s.close()
                continue
            self.sock, self.address = s, address
            self._arrivals = []
            self._closing = False
            self._lock = threading.Lock()
            self._reader = threading.Thread(target=self._note_arrivals, daemon=True)
            self._reader.start()
            return
        pytest.skip("no loopback address free for port 53")

    def _note_arrivals(self):
        while True:
            try:
                self.sock.recv(4096)
            except OSError:
                return
            with self._lock:
                if self._closing:
                    return
                self._arrivals.append(time.time())

    def arrivals(self):
        """Wall-clock times at which queries arrived, oldest first."""
        with self._lock:
            return list(self._arrivals)

    def queries(self):
        return len(self.arrivals())

    def close(self):
        with self._lock:
            self._closing = True
        try:
            # Wakes the reader even on an unconnected socket, though it reports ENOTCONN.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._reader.join(timeout=5)
        self.sock.close()


def refused_address(role):
    """A loopback address where the kernel refuses port 53 (nothing listens there)."""
    for n in range(5):
        address = loopback_for(role, n)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            s.connect((address, 53))
            s.send(dns_query("google.com"))
            try:
                s.recv(512)
            except ConnectionRefusedError:
                return address
            except OSError:
                pass
    pytest.skip("no loopback address without a port 53 listener")


def mount_namespace_permitted():
    try:
        r = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def wait_for_arrivals(server, ready, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        arrivals = server.arrivals()
        if ready(arrivals):
            return arrivals
        time.sleep(0.1)
    raise AssertionError(f"no such queries at {server.address}: {server.arrivals()}")


def wait_for_stamps(agent, ready, timeout=60):
    """The general history's sample times, in whole seconds, once `ready` holds for them."""
    end = time.time() + timeout
    stamps = []
    while time.time() < end:
        samples = agent.get("/v1/history").json()["data"]["samples"] or []
        stamps = [timestamp_seconds(s["timestamp"]) for s in samples]
        if ready(stamps):
            return stamps
        time.sleep(0.2)
    raise AssertionError(f"history never got there: {stamps}")


def timestamp_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


@pytest.mark.skipif(shutil.which("ping") is None, reason="no ping installed")
@pytest.mark.skipif(not mount_namespace_permitted(), reason="needs a private mount namespace")
def test_silent_dns_servers_never_stall_general_collections(agent_factory, tmp_path):
    silent = [SilentDNSServer(1), SilentDNSServer(2)]
    refused = refused_address(3)
    # The agent's own resolver settings: one try of 2 s per lookup, so a pass over both
    # silent servers (four lookups) lasts 8 s. The file is seen by the agent alone, through
    # a private mount namespace.
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n")
    port = free_port()
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps(base_config(
        port, collect_interval_seconds=1, ping_interval_seconds=2,
        ping_targets=[{"name": "loopback", "host": "127.0.0.1", "enabled": True}],
        dns_targets=[{"name": "silent one", "server": silent[0].address, "enabled": True},
                     {"name": "silent two", "server": silent[1].address, "enabled": True},
                     {"name": "refused", "server": refused, "enabled": True}])))
    cfg.chmod(0o600)
    script = 'mount --bind "$1" /etc/resolv.conf && exec "$2" run --config "$3"'
    agent = agent_factory(write_config=False, port=port, wrap=["unshare", "--mount", "sh", "-c", script, "sh",
                                           str(resolv), BIN, str(cfg)])
    try:
        agent.wait_ready()
        window_start = time.time()
        # One pass of DNS tests: it begins with its first query to the first silent server
        # (queries of one pass come at most 2 s apart, passes more than 3 s apart) and
        # cannot end before the 2 s time-out of its last query to the second one. The thread
        # that runs it is stuck all that while: about 8 s.
        def pass_starts(ts):
            return [t for i, t in enumerate(ts)
                    if t > window_start and (i == 0 or t - ts[i - 1] > 3)]

        pass_start = pass_starts(wait_for_arrivals(silent[0], pass_starts))[0]

        def both_lookups(ts):
            after = [t for t in ts if t > pass_start]
            return [t for t in after if t < after[0] + 3] if after else []

        def spans_two(ts):
            mine = both_lookups(ts)
            return bool(mine) and mine[-1] - mine[0] >= 1.5

        second = both_lookups(wait_for_arrivals(silent[1], spans_two))
        pass_end = max(second) + 2
        stamps = wait_for_stamps(agent, lambda ts: ts and max(ts) >= pass_end + 1)
        within = [t for t in stamps if pass_start < t and t + 1 <= pass_end]
        # General collections go on meanwhile, about 2 s apart at this interval; run by the
        # same thread as the DNS tests, none would fall inside the pass.
        assert len(within) >= 2, (pass_start, pass_end, stamps)

        _, dns = poll_data(agent, "/v1/dns", lambda d: bool(d.get("tests")), timeout=15)
        tests = dns["tests"]
        assert [(t["server"], t["domain"]) for t in tests] == [
            (server, domain) for server in (silent[0].address, silent[1].address, refused)
            for domain in ("google.com", "cloudflare.com")]
        for t in tests:
            assert t["resolved"] is False and "resolved_ips" not in t, t
        for t in tests[:4]:
            assert 1990 <= t["response_time_ms"] < 3000, t  # the resolver's one 2 s try
        for t in tests[4:]:
            assert t["response_time_ms"] < 100, t  # refused: no time-out waited for
        # Every pass asked the silent servers: A and AAAA per domain.
        assert silent[0].queries() >= 4 and silent[1].queries() >= 4
    finally:
        agent.stop()
        for s in silent:
            s.close()
