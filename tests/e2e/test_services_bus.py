"""Services over systemd's D-Bus API, against a stand-in manager on a private bus.

The agent reaches the bus through DBUS_SYSTEM_BUS_ADDRESS and sees /run/systemd/system
through a private mount namespace (a tmpfs over /run/systemd). A `systemctl` stand-in
answering for the same table of units counts its runs."""

import calendar
import json
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BIN, base_config, free_port
from fake_systemd import FakeSystemd, PrivateBus, Unit, list_units_sorted, wait_for

E2E = Path(__file__).resolve().parent

UNITS = [
    Unit("ssh.service", "OpenBSD Secure Shell server"),
    Unit("nginx.service", "A high performance web server and a reverse proxy server",
         active="failed", sub="failed", file_state="disabled"),
    Unit("gone.service", "gone.service", load="not-found", active="inactive", sub="dead",
         file_state=""),
    Unit("cron.service", "Regular background program processing daemon", active="inactive",
         sub="dead", file_state="static"),
    Unit("getty@tty1.service", "Getty on tty1"),
    Unit("systemd-fsck@dev-disk-by\\x2duuid-0a1b.service",
         "File System Check on /dev/disk/by-uuid/0a1b", sub="exited", file_state="static"),
    Unit("user-runtime-dir@1000.service", "User Runtime Directory /run/user/1000",
         sub="exited", file_state="static"),
    Unit("quoted.service", 'Say "hello" \u2014 caf\u00e9 \u2615', file_state="enabled-runtime"),
    Unit("masked.service", "masked.service", load="masked", active="inactive", sub="dead",
         file_state="masked"),
    Unit("Upper-Case.service", "Capitals sort among the lower case"),
    Unit("_under.service", "An underscore sorts before letters"),
    Unit("dbus.socket", "Not a service: left out"),
]

# A systemctl that answers list-units and the batched show for the table in units.json
# beside it, and logs every run.
STAND_IN = """#!{python}
import json, sys
sys.path.insert(0, {e2e!r})
from fake_systemd import Unit, list_units_text, show_text
units = [Unit(**u) for u in json.load(open({table!r}))]
with open({runs!r}, "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
args = sys.argv[1:]
if args[:1] == ["list-units"]:
    out = list_units_text([u for u in units if u.name.endswith(".service")])
elif args[:3] == ["show", "--property=Id,Description,UnitFileState", "--"]:
    out = show_text(units, args[3:])
else:
    sys.exit(1)
sys.stdout.buffer.write(out.encode())
"""

# Runs the agent where /run/systemd/system exists: a tmpfs over /run/systemd, seen by the
# agent alone.
SETUP = ('if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; '
         'else mount -t tmpfs tmpfs /run; fi && mkdir -p /run/systemd/system && '
         'exec "$0" run --config "$1"')


def mount_namespace_permitted():
    if shutil.which("unshare") is None or shutil.which("dbus-daemon") is None:
        return False
    try:
        r = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def have_python_dbus():
    r = subprocess.run([sys.executable, "-c", "import dbus, gi"], capture_output=True)
    return r.returncode == 0


pytestmark = [
    pytest.mark.skipif(not mount_namespace_permitted(),
                       reason="needs dbus-daemon and a private mount namespace"),
    pytest.mark.skipif(not have_python_dbus(), reason="needs python3-dbus and python3-gi"),
]


class StandIn:
    """A systemctl stand-in in its own directory, listing the table."""

    def __init__(self, directory, units):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        table = self.dir / "units.json"
        table.write_text(json.dumps([u.__dict__ for u in units]))
        self.runs_file = self.dir / "runs"
        path = self.dir / "systemctl"
        path.write_text(STAND_IN.format(python=sys.executable, e2e=str(E2E), table=str(table),
                                        runs=str(self.runs_file)))
        path.chmod(0o755)
        (self.dir / "who").write_text("#!/bin/sh\nexit 0\n")
        (self.dir / "who").chmod(0o755)

    def path_env(self):
        return f"{self.dir}:/usr/bin:/bin"

    def runs(self):
        try:
            return len(self.runs_file.read_text().splitlines())
        except FileNotFoundError:
            return 0


@pytest.fixture
def bus(tmp_path):
    b = PrivateBus(tmp_path / "dbus").start()
    yield b
    b.stop()


@pytest.fixture
def manager(bus):
    fake = FakeSystemd(bus, UNITS).start()
    yield fake
    fake.stop()


def served_over_bus(agent_factory, tmp_path, bus):
    """An agent on `bus` once it serves services from it: (its systemctl stand-in, the
    agent, its services answer, the time stamp of its last history sample)."""
    stand_in = StandIn(tmp_path / "bin", UNITS)
    agent = start_on_bus(agent_factory, tmp_path, bus, stand_in)
    over_bus = wait_services(agent, lambda d: d["services"] is not None)
    return stand_in, agent, over_bus, max(history_stamps(agent))


def start_on_bus(agent_factory, tmp_path, bus, stand_in):
    port = free_port()
    cfg = tmp_path / "bus-agent.json"
    cfg.write_text(json.dumps(base_config(port)))
    cfg.chmod(0o600)
    agent = agent_factory(write_config=False, port=port,
                          wrap=["unshare", "--mount", "sh", "-c", SETUP, BIN, str(cfg)],
                          env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address,
                               "PATH": stand_in.path_env()})
    agent.wait_ready()
    return agent


def services(agent):
    r = agent.get("/v1/services")
    assert r.status_code == 200, r.text
    return r.json()["data"]


def wait_services(agent, ready, timeout=30):
    end = time.time() + timeout
    data = None
    while time.time() < end:
        data = services(agent)
        if ready(data):
            return data
        time.sleep(0.2)
    raise AssertionError(f"/v1/services never got there: {data}")


def service_metrics(agent):
    r = agent.get("/metrics")
    assert r.status_code == 200
    return [line for line in r.text.splitlines() if line.startswith("tarnwick_service_")]


def samples_seen(agent):
    return agent.get("/v1/history").json()["data"]["sample_count"]


def wait_collections(agent, n, timeout=60):
    """Returns once `n` more general collections have been installed."""
    start = samples_seen(agent)
    wait_for(lambda: samples_seen(agent) >= start + n, timeout, f"{n} collections")


def history_stamps(agent):
    samples = agent.get("/v1/history").json()["data"]["samples"] or []
    return [calendar.timegm(time.strptime(s["timestamp"], "%Y-%m-%dT%H:%M:%SZ"))
            for s in samples]


def widest_gap(stamps, since):
    mine = [t for t in stamps if t >= since]
    return max((b - a for a, b in zip(mine, mine[1:])), default=0)


def logged(agent, text):
    agent.drain()
    return [line for line in agent.output if text in line]


@pytest.mark.parametrize("patterns", [True, False], ids=["ListUnitsByPatterns", "ListUnits"])
def test_bus_answers_as_systemctl_does_without_a_child(agent_factory, tmp_path, bus, patterns):
    fake = FakeSystemd(bus, UNITS, patterns=patterns).start()
    try:
        on_bus = StandIn(tmp_path / "bus-bin", UNITS)
        through_systemctl = StandIn(tmp_path / "systemctl-bin", UNITS)
        agent = start_on_bus(agent_factory, tmp_path, bus, on_bus)
        plain = agent_factory(env={"PATH": through_systemctl.path_env()})
        plain.wait_ready()
        wait_collections(agent, 3)

        want = wait_services(plain, lambda d: d["services"] is not None)
        got = services(agent)
        assert got == want
        names = [u.name for u in list_units_sorted(UNITS) if u.name.endswith(".service")]
        assert [s["name"] for s in got["services"]] == names
        by_name = {s["name"]: s for s in got["services"]}
        assert by_name["getty@tty1.service"]["enabled"] is True
        assert by_name["quoted.service"] == {
            "name": "quoted.service", "status": "active", "active": True, "enabled": False,
            "description": 'Say "hello" \u2014 caf\u00e9 \u2615'}
        assert by_name["nginx.service"]["status"] == "failed"
        assert by_name["masked.service"]["enabled"] is False
        assert service_metrics(agent) == service_metrics(plain)

        # Over the bus: no systemctl run at all, one listing per collection.
        assert on_bus.runs() == 0
        method = "ListUnitsByPatterns" if patterns else "ListUnits"
        assert fake.calls(method) >= 3
        assert len(logged(agent, "services read over the system bus")) == 1
        assert through_systemctl.runs() > 0
    finally:
        fake.stop()


@pytest.mark.parametrize("what", ["manager", "bus"])
def test_a_stopped_manager_falls_back_and_comes_back(agent_factory, tmp_path, bus, manager,
                                                     what):
    stand_in, agent, over_bus, since = served_over_bus(agent_factory, tmp_path, bus)

    manager.stop()
    if what == "bus":
        bus.stop()
    wait_for(lambda: stand_in.runs() > 0, 30, "a systemctl run")
    wait_collections(agent, 3)
    # The same records, now through systemctl; said once, not every collection.
    assert services(agent) == over_bus
    fallbacks = logged(agent, "services read through systemctl")
    assert len(fallbacks) == 1 and "level=WARN" in fallbacks[0], fallbacks

    if what == "bus":
        bus.start()
    manager.start()
    listed = manager.calls("ListUnitsByPatterns")
    wait_for(lambda: manager.calls("ListUnitsByPatterns") > listed, 30, "a listing over the bus")
    wait_collections(agent, 1)
    runs = stand_in.runs()
    wait_collections(agent, 3)
    assert stand_in.runs() == runs
    assert services(agent) == over_bus
    assert len(logged(agent, "services read over the system bus")) == 2
    assert widest_gap(history_stamps(agent), since) <= 3, history_stamps(agent)


def test_a_silent_manager_costs_at_most_the_call_timeout(agent_factory, tmp_path, bus,
                                                         manager):
    stand_in, agent, over_bus, since = served_over_bus(agent_factory, tmp_path, bus)

    manager.hang()
    wait_for(lambda: logged(agent, "system bus did not answer"), 30, "the silent bus logged")
    wait_collections(agent, 3)
    # Left out, not asked of systemctl (which would wait on the same manager).
    assert services(agent) == {"services": None, "total": 0}
    assert stand_in.runs() == 0
    assert len(logged(agent, "system bus did not answer")) == 1
    assert widest_gap(history_stamps(agent), since) <= 3, history_stamps(agent)

    manager.hang(False)
    wait_services(agent, lambda d: d == over_bus)
    assert stand_in.runs() == 0
    line = logged(agent, "system bus did not answer")[0]
    assert re.search(r'level=WARN .*error="system bus: .*timed out', line), line
