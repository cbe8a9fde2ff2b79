"""Black-box harness: starts the real tarnwick binary on a free loopback port with a
temporary configuration whose reachability targets are all on 127.0.0.1, and fake
`systemctl` and `who` first on PATH (this machine has no running systemd)."""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

ROOT = Path(__file__).resolve().parents[2]
BIN = os.environ.get("TARNWICK_BIN", str(ROOT / "build" / "src" / "tarnwick"))
APP_TOKEN = "4815162342"
API_TOKEN = "e2eTokenAbcdefghijklmnopqrstuvwxyz012345"
assert len(API_TOKEN) == 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def auth_headers(api=API_TOKEN, app=APP_TOKEN):
    return {"Authorization": "Bearer " + api, "X-App-Token": app}


def base_config(port, **overrides):
    cfg = {
        "server_name": "e2e server",
        "listen_host": "127.0.0.1",
        "listen_port": port,
        "token": API_TOKEN,
        "history_minutes": 30,
        "collect_interval_seconds": 1,
        "ping_interval_seconds": 3600,
        "port_check_interval_seconds": 3600,
        "monitored_ports": [{"name": "Closed", "port": 1, "protocol": "tcp", "enabled": False}],
        "ping_targets": [{"name": "loopback", "host": "127.0.0.1", "enabled": True}],
        "dns_targets": [{"name": "local", "server": "127.0.0.1", "enabled": False}],
    }
    cfg.update(overrides)
    return cfg


FAKE_SYSTEMCTL = """#!/bin/sh
case "$1" in
  list-units) echo "ssh.service loaded active running OpenBSD Secure Shell server" ;;
  show) shift 3
        for u in "$@"; do
          printf 'Id=%s\nDescription=OpenBSD Secure Shell server\nUnitFileState=enabled\n\n' "$u"
        done ;;
  *) exit 0 ;;
esac
"""

FAKE_WHO = "#!/bin/sh\nexit 0\n"

# A system bus address where nothing listens.
NO_BUS = "unix:path=/nonexistent/tarnwick-e2e/system_bus_socket"


class Agent:
    def __init__(self, proc, port, cfg_path, lines):
        self.proc = proc
        self.port = port
        self.cfg_path = cfg_path
        self._lines = lines
        self.output = []
        self._eof = False

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, auth=True, **kw):
        headers = kw.pop("headers", {})
        if auth:
            headers = {**auth_headers(), **headers}
        return requests.get(self.url(path), headers=headers, timeout=kw.pop("timeout", 15), **kw)

    def drain(self, until_eof=False, timeout=10):
        end = time.time() + timeout
        while not self._eof:
            try:
                if until_eof:
                    line = self._lines.get(timeout=max(0.01, end - time.time()))
                else:
                    line = self._lines.get_nowait()
            except queue.Empty:
                return self.output
            if line is None:
                self._eof = True
                return self.output
            self.output.append(line)
        return self.output

    def wait_for_log(self, text, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            self.drain()
            for line in self.output:
                if text in line:
                    return line
            time.sleep(0.05)
        raise AssertionError(f"log line {text!r} not seen; output: {self.output}")

    def wait_ready(self, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            r = self.get("/v1/system")
            if r.status_code == 200:
                return
            time.sleep(0.2)
        raise AssertionError("agent never became ready")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.drain(until_eof=True)
        return rc


def make_fake_bin(d):
    d.mkdir()
    for name, text in (("systemctl", FAKE_SYSTEMCTL), ("who", FAKE_WHO)):
        p = d / name
        p.write_text(text)
        p.chmod(0o755)
    return d


@pytest.fixture
def fake_bin(tmp_path):
    return make_fake_bin(tmp_path / "fakebin")


def start_process(args, env, cwd):
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, cwd=cwd, text=True, errors="replace")
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return proc, lines


def wait_listening(agent, line, timeout=10):
    """Waits until the agent accepts connections on the address its "starting agent" line
    names: the line is logged just before the socket listens, so a request sent on seeing it
    could be refused. Returns early when the agent ends or reports it cannot listen."""
    m = re.search(r"addr=(\[[^\]]*\]|[^ :]*):(\d+)", line)
    if not m:
        return
    host = m.group(1).strip("[]")
    host = {"": "127.0.0.1", "0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host)
    end = time.monotonic() + timeout
    while time.monotonic() < end and agent.proc.poll() is None:
        if any("server error" in out for out in agent.drain()):
            return
        try:
            socket.create_connection((host, int(m.group(2))), timeout=2).close()
            return
        except OSError:
            time.sleep(0.05)


class Launcher:
    """Starts agents in one directory with the stand-ins first on PATH; kills them at the end."""

    def __init__(self, directory, fake_bin):
        self.directory = directory
        self.fake_bin = fake_bin
        self.agents = []

    def start(self, config=None, args=None, env=None, write_config=True, wait="starting agent",
              wrap=None, **overrides):
        port = overrides.pop("port", None) or free_port()
        cfg_path = self.directory / "config.json"
        if write_config:
            cfg = config if config is not None else base_config(port, **overrides)
            cfg_path.write_text(json.dumps(cfg))
            cfg_path.chmod(0o600)
        full_env = {k: v for k, v in os.environ.items() if k != "TARNWICK_PORT"}
        full_env["PATH"] = f"{self.fake_bin}:{full_env.get('PATH', '/usr/bin:/bin')}"
        full_env.pop("TARNWICK_APP_TOKEN", None)
        # No agent reaches a real system bus: where /run/systemd/system exists it would
        # ask this machine's manager. Tests of the bus path give their own.
        full_env["DBUS_SYSTEM_BUS_ADDRESS"] = NO_BUS
        full_env.update(env or {})
        cmd = [BIN] + (args if args is not None else ["run", "--config", str(cfg_path)])
        if wrap is not None:  # a whole command line that ends by running the agent
            cmd = wrap
        proc, lines = start_process(cmd, full_env, self.directory)
        agent = Agent(proc, port, cfg_path, lines)
        self.agents.append(agent)
        if wait:
            line = agent.wait_for_log(wait)
            if wait == "starting agent":
                wait_listening(agent, line)
        return agent

    def stop_all(self):
        for a in self.agents:
            a.stop(signal.SIGKILL, timeout=5)


@pytest.fixture
def agent_factory(tmp_path, fake_bin):
    launcher = Launcher(tmp_path, fake_bin)
    yield launcher.start
    launcher.stop_all()


@pytest.fixture(scope="module")
def shared_agent(tmp_path_factory):
    """One agent with the base configuration for the tests of a module that only read from
    it (answers, its own log), started once: each start costs seconds of CPU sampling
    before the first collection is in."""
    directory = tmp_path_factory.mktemp("shared")
    launcher = Launcher(directory, make_fake_bin(directory / "fakebin"))
    agent = launcher.start()
    agent.wait_ready()
    yield agent
    launcher.stop_all()


@pytest.fixture
def agent(agent_factory):
    return agent_factory()


def send_in_background(port, request, timeout):
    """Connects to the agent and sends `request` from a thread, since the agent may answer
    and stop reading before the client has sent it all. Returns the socket and the thread."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send():
        try:
            sock.sendall(request)
        except OSError:
            pass  # answered and closed before the client finished sending

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sock, sender


class Prometheus:
    """A real Prometheus (the Debian package's binary) on loopback, scraping one target every
    second with the API token from a file, as an operator would set it up."""

    def __init__(self, directory, target_port):
        self.directory = directory
        token_file = directory / "tarnwick.token"
        token_file.write_text(API_TOKEN + "\n")
        token_file.chmod(0o600)
        config = directory / "prometheus.yml"
        config.write_text(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: tarnwick
    authorization:
      credentials_file: {token_file}
    static_configs:
      - targets: ["127.0.0.1:{target_port}"]
""")
        data = directory / "prometheus-data"
        data.mkdir()
        self.port = free_port()
        self.log = open(directory / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}",
             "--storage.tsdb.retention.time=1h", f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=self.log, cwd=directory)

    def query(self, query):
        r = requests.get(f"http://127.0.0.1:{self.port}/api/v1/query", params={"query": query},
                         timeout=5)
        r.raise_for_status()
        return r.json()["data"]["result"]

    def scraped_memory(self, seconds=20):
        """Waits until the target is up and its memory total has been scraped; returns that
        series, failing with Prometheus's log when it never is."""
        end = time.time() + seconds
        up = memory = None
        while time.time() < end:
            try:
                up = self.query('up{job="tarnwick"}')
                memory = self.query('tarnwick_memory_total_bytes{job="tarnwick"}')
            except requests.RequestException:
                up = memory = None
            if up and up[0]["value"][1] == "1" and memory:
                break
            time.sleep(0.5)
        assert up and up[0]["value"][1] == "1", \
            f"up: {up}\n" + (self.directory / "prometheus.log").read_text()
        assert memory, "no memory series scraped"
        return memory

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture
def prometheus(tmp_path):
    """Starts a Prometheus scraping the loopback port given; stopped at the end of the test."""
    started = []

    def start(target_port):
        started.append(Prometheus(tmp_path, target_port))
        return started[-1]

    yield start
    for p in started:
        p.stop()


def run_cli(args, env=None, timeout=30, cwd=None, input=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([BIN] + args, capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=cwd, input=input)
