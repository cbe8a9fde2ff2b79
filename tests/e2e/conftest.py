"""Black-box harness: starts the real tarnwick binary on a free loopback port with a
temporary configuration whose reachability targets are all on 127.0.0.1, and fake
`systemctl` and `who` first on PATH (this machine has no running systemd)."""

import json
import os
import queue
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
        full_env.update(env or {})
        cmd = [BIN] + (args if args is not None else ["run", "--config", str(cfg_path)])
        if wrap is not None:  # a whole command line that ends by running the agent
            cmd = wrap
        proc, lines = start_process(cmd, full_env, self.directory)
        agent = Agent(proc, port, cfg_path, lines)
        self.agents.append(agent)
        if wait:
            agent.wait_for_log(wait)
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


def run_cli(args, env=None, timeout=30, cwd=None, input=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([BIN] + args, capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=cwd, input=input)
