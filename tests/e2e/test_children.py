"""What the agent's child processes get and how they end: descriptors 0-2 only, the
environment without the app token and with a fixed locale, programs found on absolute PATH
entries only, and a child still running at SIGTERM killed and reaped before the agent exits.
The stand-in `ping` first on PATH records what it was given and then sleeps."""

import os
import signal
import time

import pytest
import requests

from conftest import APP_TOKEN

STAND_IN_PING = """#!/bin/sh
echo $$ >> "{out}/pids"
env > "{out}/env"
exec sleep 30
"""

PLANTED = """#!/bin/sh
echo planted >> "{out}/planted"
"""


def wait_for(check, timeout=15, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what} not met within {timeout} s")


def sleeping_stand_in(out):
    """The newest stand-in that has become `sleep` (the shell before the exec still holds its
    own script open), or None."""
    def read():
        try:
            pids = [int(p) for p in (out / "pids").read_text().split()]
        except FileNotFoundError:
            return None
        for pid in reversed(pids):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "sleep":
                        return pid
            except FileNotFoundError:
                continue
        return None
    return read


def descriptors(pid):
    return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def stand_in(tmp_path, fake_bin):
    out = tmp_path / "seen"
    out.mkdir()
    ping = fake_bin / "ping"
    ping.write_text(STAND_IN_PING.format(out=out))
    ping.chmod(0o755)
    return out


def start_with_stand_in(agent_factory, fake_bin, env=None):
    return agent_factory(
        ping_interval_seconds=1,
        ping_targets=[{"name": "loopback", "host": "127.0.0.1", "enabled": True}],
        env=env)


def test_children_get_nothing_of_the_agent(agent_factory, tmp_path, fake_bin, stand_in):
    # Relative entries first: files planted there under the names the agent runs.
    (tmp_path / "bin").mkdir()
    for place in (tmp_path, tmp_path / "bin"):
        for name in ("systemctl", "ping"):
            p = place / name
            p.write_text(PLANTED.format(out=stand_in))
            p.chmod(0o755)
    env = {"PATH": f".:bin::{fake_bin}:/usr/bin:/bin",
           "TARNWICK_APP_TOKEN": APP_TOKEN, "LC_ALL": "C", "LANG": "C"}
    agent = start_with_stand_in(agent_factory, fake_bin, env=env)
    agent.wait_ready()
    # Keep a client connection open while the child starts: it must not see it either.
    with requests.Session() as client:
        client.get(agent.url("/health"), timeout=5)
        pid = wait_for(sleeping_stand_in(stand_in), what="the stand-in ping to start")
        # Right after the exec the kernel may not yet have closed the shell's close-on-exec
        # script descriptor, and sleep opens locale files while it starts: wait for those
        # to go. A descriptor inherited from the agent would stay.
        try:
            wait_for(lambda: descriptors(pid) == [0, 1, 2], timeout=3)
        except AssertionError:
            pass
        assert descriptors(pid) == [0, 1, 2]
    child_env = dict(line.split("=", 1) for line in
                     (stand_in / "env").read_text().splitlines() if "=" in line)
    assert "TARNWICK_APP_TOKEN" not in child_env
    assert child_env["LC_ALL"] == "C.UTF-8"
    assert child_env["LANG"] == "C"  # the rest of the environment is the agent's own
    # systemctl came from the absolute entry (the fake one lists ssh.service).
    services = agent.get("/v1/services").json()["data"]["services"]
    assert [s["name"] for s in services] == ["ssh.service"]
    assert not (stand_in / "planted").exists()


def test_stop_ends_a_running_child_and_frees_the_port(agent_factory, fake_bin, stand_in):
    agent = start_with_stand_in(agent_factory, fake_bin)
    pid = wait_for(sleeping_stand_in(stand_in), what="the stand-in ping to start")
    assert alive(pid)
    start = time.monotonic()
    agent.proc.send_signal(signal.SIGTERM)
    rc = agent.proc.wait(timeout=20)
    assert rc == 0
    assert time.monotonic() - start < 11
    assert not alive(pid)
    # The port is free at once: nothing the agent started still holds it.
    again = agent_factory(port=agent.port)
    assert again.get("/health", auth=False).status_code == 200
    again.drain()
    assert not any("server error" in line for line in again.output)
