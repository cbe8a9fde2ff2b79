"""Push notifications seen from the receivers: real Alertmanager and webhook, loopback fakes
for ntfy and Gotify, failing receivers, the rate limit, `notify test` and HTTPS with a
private CA."""

import datetime
import json
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from conftest import Launcher, base_config, free_port, make_fake_bin, run_cli

SECRET = "Sup3rSecretChannelToken"
NO_PROXY = {"no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"}
# Every rule but the one a test forces stays quiet on a busy build machine.
QUIET = {"cpu_warning_percent": 1000, "memory_warning_percent": 1000,
         "swap_warning_percent": 1000, "disk_warning_percent": 1000,
         "disk_critical_percent": 1000, "load_warning_multiplier": 1000,
         "process_cpu_warning_percent": 1000}
FORCED_CPU = {**QUIET, "cpu_warning_percent": -1}


class Receiver(ThreadingHTTPServer):
    """Records every POST; answers 200, 500, or hangs until closed."""
    daemon_threads = True

    def __init__(self, mode="ok", tls=None):
        self.mode = mode
        self.posts = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)
        if tls is not None:
            self.socket = tls.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        scheme = "https" if self.mode == "tls" else "http"
        return f"{scheme}://127.0.0.1:{self.server_address[1]}"

    def received(self):
        with self.lock:
            return list(self.posts)

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with self.server.lock:
            self.server.posts.append((self.path, dict(self.headers), body))
        if self.server.mode == "hang":
            self.server.release.wait(60)
            return
        self.send_response(500 if self.server.mode == "500" else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_for(what, timeout=20, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = what()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


def closed_port():
    return free_port()


def quiet_ports(count):
    """`count` ports below the kernel's ephemeral range that nothing listens on now. A port
    from the range could become some test's listener (every free_port is one of them), and
    a monitored port that happens to be listened on is not closed."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    found = []
    port = low - 1
    while len(found) < count and port > 1024:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) != 0:
                found.append(port)
        port -= 1
    assert len(found) == count, "not enough unused ports below the ephemeral range"
    return sorted(found)


def metric(agent, name, channel):
    text = agent.get("/metrics").text
    for line in text.splitlines():
        if line.startswith(f'{name}{{channel="{channel}"}} '):
            return float(line.split()[-1])
    return None


@pytest.fixture
def receiver():
    made = []

    def make(mode="ok", tls=None):
        r = Receiver(mode, tls)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


# ---------------------------------------------------------------------------------------
# Failing receivers: one agent started first in the module, looked at again at its end, so
# the retries (1 s, 5 s, 30 s) run while the other tests do.

@pytest.fixture(scope="module")
def failing(tmp_path_factory):
    d = tmp_path_factory.mktemp("failing")
    hang, err = Receiver("hang"), Receiver("500")
    launcher = Launcher(d, make_fake_bin(d / "fakebin"))
    # The same agent without channels, side by side, for the history's cadence.
    (d / "twin").mkdir()
    twin = Launcher(d / "twin", make_fake_bin(d / "twin-fakebin"))
    reference = twin.start(env=NO_PROXY, thresholds=FORCED_CPU)
    agent = launcher.start(
        env=NO_PROXY, thresholds=FORCED_CPU, notify_after_seconds=0,
        notifications=[
            {"name": "refused", "type": "webhook", "url": f"http://127.0.0.1:{closed_port()}/h",
             "token": SECRET, "enabled": True},
            {"name": "hanging", "type": "ntfy", "url": hang.url + "/topic", "token": SECRET},
            {"name": "broken", "type": "gotify", "url": err.url, "token": SECRET},
        ])
    agent.started = time.time()
    agent.reference = reference
    yield agent, hang, err
    launcher.stop_all()
    twin.stop_all()
    hang.close()
    err.close()


def test_failing_receivers_start_retrying(failing):
    agent, hang, err = failing
    agent.wait_ready()
    wait_for(lambda: len(err.received()) >= 2)
    wait_for(lambda: len(hang.received()) >= 1)
    # The API answers while a receiver hangs.
    assert agent.get("/v1/alerts").json()["data"]["alerts"][0]["type"] == "cpu_usage"


# ---------------------------------------------------------------------------------------

AM_CONFIG = "route:\n  receiver: blackhole\nreceivers:\n  - name: blackhole\n"


@pytest.fixture
def alertmanager(tmp_path):
    port = free_port()
    (tmp_path / "am.yml").write_text(AM_CONFIG)
    (tmp_path / "am-data").mkdir()
    proc = subprocess.Popen(
        ["/usr/bin/prometheus-alertmanager", f"--config.file={tmp_path / 'am.yml'}",
         f"--web.listen-address=127.0.0.1:{port}", f"--storage.path={tmp_path / 'am-data'}",
         "--cluster.listen-address="],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"

    def ready():
        try:
            return requests.get(url + "/-/ready", timeout=1).status_code == 200
        except requests.RequestException:
            return False
    wait_for(ready, timeout=30)
    yield url
    proc.terminate()
    proc.wait(timeout=10)


HOOKS = """[{
  "id": "tarnwick",
  "execute-command": "%(script)s",
  "pass-arguments-to-command": [{"source": "entire-payload"}],
  "trigger-rule-mismatch-http-response-code": 403,
  "trigger-rule": {"match": {"type": "payload-hmac-sha256", "secret": "%(secret)s",
                             "parameter": {"source": "header", "name": "X-Tarnwick-Signature"}}}
}]"""


@pytest.fixture
def webhook(tmp_path):
    out = tmp_path / "payloads"
    out.mkdir()
    script = tmp_path / "store.sh"
    script.write_text(f'#!/bin/sh\nprintf %s "$1" > "{out}/$(date +%s%N).json"\n')
    script.chmod(0o755)
    hooks = tmp_path / "hooks.json"
    hooks.write_text(HOOKS % {"script": script, "secret": SECRET})
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/webhook", "-hooks", str(hooks), "-ip", "127.0.0.1",
                             "-port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_for(up)
    yield f"http://127.0.0.1:{port}/hooks/tarnwick", out
    proc.terminate()
    proc.wait(timeout=10)


def am_alerts(url):
    return requests.get(url + "/api/v2/alerts", timeout=5).json()


def test_real_and_fake_receivers(agent_factory, receiver, alertmanager, webhook, tmp_path):
    ntfy, gotify = receiver(), receiver()
    hook_url, payloads = webhook
    watched = closed_port()
    agent = agent_factory(
        env=NO_PROXY, thresholds=QUIET, notify_after_seconds=1, port_check_interval_seconds=1,
        monitored_ports=[{"name": "Web", "port": watched, "protocol": "tcp", "enabled": True}],
        notifications=[
            {"name": "phone", "type": "ntfy", "url": ntfy.url + "/alerts-topic", "token": SECRET},
            {"name": "gotify", "type": "gotify", "url": gotify.url + "/", "token": SECRET},
            {"name": "hook", "type": "webhook", "url": hook_url, "token": SECRET},
            {"name": "am", "type": "alertmanager", "url": alertmanager},
            {"name": "off", "type": "ntfy", "url": ntfy.url + "/never", "enabled": False},
        ])

    def firing_in_am():
        return [a for a in am_alerts(alertmanager) if a["labels"]["alertname"] == "port_closed"]
    (am,) = wait_for(firing_in_am)
    assert am["labels"] == {"alertname": "port_closed", "instance": socket.gethostname(),
                            "severity": "critical", "server": "e2e server",
                            "port": f"Web ({watched})"}
    assert am["annotations"]["summary"] == f"Monitored port Web ({watched}) is closed"
    ends = datetime.datetime.fromisoformat(am["endsAt"].replace("Z", "+00:00"))
    assert ends > datetime.datetime.now(datetime.timezone.utc)

    (path, headers, body) = wait_for(ntfy.received)[0]
    assert path == "/alerts-topic"
    assert headers["Title"] == "[critical] e2e server"
    assert headers["Priority"] == "5"
    assert headers["Tags"] == "rotating_light,port_closed"
    assert headers["Authorization"] == "Bearer " + SECRET
    assert body.decode().startswith(f"Monitored port Web ({watched}) is closed\nValue: {watched}\n")

    (path, headers, body) = wait_for(gotify.received)[0]
    assert path == "/message" and headers["X-Gotify-Key"] == SECRET
    msg = json.loads(body)
    assert list(msg) == ["title", "message", "priority"] and msg["priority"] == 8

    # webhook ran its command only because the signature matched the secret.
    (stored,) = wait_for(lambda: list(payloads.iterdir()))
    doc = json.loads(wait_for(stored.read_text))
    assert doc["event"] == "firing" and doc["server"] == "e2e server"
    assert doc["alert"]["type"] == "port_closed" and doc["alert"]["subject"] == f"Web ({watched})"

    # The condition clears: the port listens. Resolved everywhere, after the hold.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", watched))
        listener.listen()
        wait_for(lambda: not firing_in_am())
        wait_for(lambda: len(ntfy.received()) >= 2)
        (path, headers, body) = ntfy.received()[1]
        assert headers["Title"] == "[resolved] e2e server" and headers["Priority"] == "3"
        assert "Lasted: " in body.decode()
        wait_for(lambda: len(gotify.received()) >= 2)
        assert json.loads(gotify.received()[1][2])["priority"] == 2
        wait_for(lambda: len(list(payloads.iterdir())) >= 2)
    assert all(p == "/alerts-topic" for p, _, _ in ntfy.received())  # the disabled one: never

    metrics = agent.get("/metrics").text
    assert 'tarnwick_notifications_sent_total{channel="phone"} 2' in metrics
    assert SECRET not in metrics
    agent.stop()
    log = "\n".join(agent.output)
    assert SECRET not in log and "alerts-topic" not in log
    assert 'msg="notification channel" name=phone type=ntfy url=http://127.0.0.1:' in log


def test_flapping_value_sends_nothing(agent_factory, receiver):
    ntfy = receiver()
    watched = closed_port()

    def listen():
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", watched))
        sock.listen()
        return sock
    listener = listen()
    # Port checks alone on the loop (one general collection at start), so each second's
    # check is on time and the agent sees every turn.
    agent = agent_factory(
        env=NO_PROXY, thresholds=QUIET, notify_after_seconds=5, collect_interval_seconds=3600,
        port_check_interval_seconds=1,
        monitored_ports=[{"name": "Flap", "port": watched, "protocol": "tcp", "enabled": True}],
        notifications=[{"name": "phone", "type": "ntfy", "url": ntfy.url + "/t"}])
    agent.wait_ready()
    # Closed and open by turns, two seconds each: never long enough for the hold.
    seen = []
    for _ in range(3):
        for state in ("closed", "open"):
            if state == "closed":
                listener.close()
            else:
                listener = listen()
            end = time.time() + 2
            while time.time() < end:
                firing = bool(agent.get("/v1/alerts").json()["data"]["alerts"])
                if not seen or seen[-1] != firing:
                    seen.append(firing)
                time.sleep(0.1)
    listener.close()
    agent.stop()
    assert seen.count(True) >= 2, f"the agent did not see the port flap: {seen}"
    assert ntfy.received() == []


def test_hundred_alerts_fold_into_one_summary(agent_factory, receiver):
    ntfy = receiver()
    ports = [{"name": f"P{i}", "port": port, "protocol": "tcp", "enabled": True}
             for i, port in enumerate(quiet_ports(100))]
    agent = agent_factory(
        env=NO_PROXY, thresholds=QUIET, notify_after_seconds=0, port_check_interval_seconds=1,
        monitored_ports=ports,
        notifications=[{"name": "phone", "type": "ntfy", "url": ntfy.url + "/t"}])
    wait_for(lambda: any(h["Title"].startswith("[") and "more]" in h["Title"]
                         for _, h, _ in ntfy.received()))
    posts = ntfy.received()
    # Ten one by one; every other port in the one summary.
    assert len(posts) == 11
    summary = [b.decode() for _, h, b in posts if "more]" in h["Title"]]
    assert len(summary) == 1
    assert summary[0].startswith("90 notifications were held back")
    agent.stop()


def notify_config(tmp_path, channels):
    cfg = base_config(free_port(), notifications=channels)
    path = tmp_path / "notify.json"
    path.write_text(json.dumps(cfg))
    path.chmod(0o600)
    return str(path)


def test_notify_test_table(tmp_path, receiver, alertmanager):
    ntfy, gotify = receiver(), receiver()
    good = [
        {"name": "phone", "type": "ntfy", "url": ntfy.url + "/t", "token": SECRET},
        {"name": "gotify", "type": "gotify", "url": gotify.url, "token": SECRET},
        {"name": "am", "type": "alertmanager", "url": alertmanager},
    ]
    cases = [
        ("all ok", good, 0, "phone: ok\ngotify: ok\nam: ok\n", ""),
        ("one unreachable",
         good + [{"name": "down", "type": "webhook", "token": SECRET,
                  "url": f"http://127.0.0.1:{closed_port()}/x?key={SECRET}"}],
         1, "phone: ok\ngotify: ok\nam: ok\n", "down: "),
    ]
    for name, channels, status, stdout, stderr in cases:
        res = run_cli(["notify", "test", "--config", notify_config(tmp_path, channels)],
                      env=NO_PROXY)
        assert res.returncode == status, name
        assert res.stdout == stdout, name
        assert res.stderr.startswith(stderr), name
        assert SECRET not in res.stdout + res.stderr, name
    # The test alert reached Alertmanager already ended: nothing pages.
    assert am_alerts(alertmanager) == []


def test_bad_channels_fail_the_start(tmp_path, agent_factory):
    cases = [
        ({"name": "x", "type": "slack", "url": "https://h"}, 'unknown type \\"slack\\"'),
        ({"name": "x", "type": "ntfy", "url": f"ntfy.sh/{SECRET}"}, "not an absolute http"),
    ]
    for channel, text in cases:
        agent = agent_factory(notifications=[channel], wait=None)
        assert agent.proc.wait(timeout=20) == 1
        agent.drain(until_eof=True)
        log = "\n".join(agent.output)
        assert "could not load configuration" in log and text in log
        assert SECRET not in log


def make_ca(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"),
        "-days", "2", "-subj", "/CN=tarnwick test CA")
    run("req", *ec, "-keyout", str(d / "srv.key"), "-out", str(d / "srv.csr"),
        "-subj", "/CN=127.0.0.1")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", str(d / "srv.csr"), "-CA", str(d / "ca.pem"),
        "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-out", str(d / "srv.pem"),
        "-days", "2", "-extfile", str(d / "san.ext"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(d / "srv.pem"), str(d / "srv.key"))
    return ctx


def test_https_receiver_needs_its_ca(tmp_path, receiver):
    secure = receiver("tls", tls=make_ca(tmp_path))
    channel = {"name": "secure", "type": "webhook", "url": secure.url + "/hook"}
    cases = [("system store only", channel, 1), ("with ca_file", {**channel, "ca_file": str(tmp_path / "ca.pem")}, 0)]
    for name, ch, status in cases:
        res = run_cli(["notify", "test", "--config", notify_config(tmp_path, [ch])], env=NO_PROXY)
        assert res.returncode == status, (name, res.stdout, res.stderr)
    assert len(secure.received()) == 1
    assert json.loads(secure.received()[0][2])["event"] == "test"


# ---------------------------------------------------------------------------------------

def test_failing_receivers_retry_then_drop_once(failing):
    agent, hang, err = failing
    # Attempts at 0, 1, 6 and 36 s: the drop comes about 36 s after the start.
    for channel in ("refused", "broken"):
        agent.wait_for_log(f"channel={channel}", timeout=max(5, 60 - (time.time() - agent.started)))
    assert metric(agent, "tarnwick_notifications_failed_total", "broken") == 4
    assert metric(agent, "tarnwick_notifications_dropped_total", "broken") == 1
    assert metric(agent, "tarnwick_notifications_failed_total", "refused") == 4
    assert metric(agent, "tarnwick_notifications_failed_total", "hanging") >= 2
    assert len(err.received()) == 4
    # The history kept its cadence all along: as many samples as the agent without
    # channels took over the same span, give or take the collections in progress at its ends.
    def stamps(a):
        return [datetime.datetime.fromisoformat(s["timestamp"].replace("Z", "+00:00"))
                for s in a.get("/v1/history").json()["data"]["samples"]]
    mine, theirs = stamps(agent), stamps(agent.reference)
    span = (max(mine[0], theirs[0]), min(mine[-1], theirs[-1]))
    inside = [sum(span[0] <= t <= span[1] for t in s) for s in (mine, theirs)]
    assert inside[0] >= inside[1] - 2, (mine, theirs)
    assert SECRET not in agent.get("/metrics").text
    assert agent.stop() == 0
    log = "\n".join(agent.output)
    dropped = [l for l in log.splitlines() if 'msg="notification dropped"' in l]
    assert sorted(l.split("channel=")[1].split()[0] for l in dropped
                  if "channel=hanging" not in l) == ["broken", "refused"]
    assert SECRET not in log
