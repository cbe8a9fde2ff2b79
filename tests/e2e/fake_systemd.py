"""A stand-in for systemd's manager on a private bus, for black-box tests and benchmarks.

Run as a program, it owns org.freedesktop.systemd1 on the bus at --address and answers
ListUnitsByPatterns (unless --no-patterns: then the manager lacks it, as systemd before 230
does), ListUnits, and the Get of a unit's UnitFileState, from a JSON table of units. Every
call appends its method name to --log. SIGUSR1 makes it stop answering (calls are taken
and never replied to); SIGUSR2 makes it answer again.

Imported, `PrivateBus` starts a dbus-daemon with a configuration of its own listening on a
socket in a given directory, and `FakeSystemd` starts this program on it; `Unit` and
`list_units_text`/`show_text` give what a `systemctl` stand-in prints for the same table.
"""

import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

MANAGER = "org.freedesktop.systemd1.Manager"
UNIT_PREFIX = "/org/freedesktop/systemd1/unit"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>tarnwick-test</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


@dataclass
class Unit:
    name: str
    description: str
    load: str = "loaded"
    active: str = "active"
    sub: str = "running"
    file_state: str = "enabled"


def object_path(name):
    """The unit's object path, escaped as systemd escapes bus labels."""
    out = []
    for i, ch in enumerate(name.encode()):
        c = chr(ch)
        if c.isascii() and (c.isalpha() or (c.isdigit() and i > 0)):
            out.append(c)
        else:
            out.append("_%02x" % ch)
    return UNIT_PREFIX + "/" + ("".join(out) or "_")


def list_units_sorted(units):
    """The units in `systemctl list-units` order: by name, ASCII case folded, then bytes."""
    return sorted(units, key=lambda u: (u.name.lower(), u.name.encode()))


def list_units_text(units):
    """What `systemctl list-units --type=service --all --no-pager --no-legend` prints for
    `units`, failed and not-found ones behind the "●" column."""
    lines = []
    for u in list_units_sorted(units):
        mark = "\u25cf" if u.active == "failed" or u.load != "loaded" else " "
        lines.append(f"{mark} {u.name} {u.load} {u.active} {u.sub} {u.description}\n")
    return "".join(lines)


def show_text(units, names):
    """What `systemctl show --property=Id,Description,UnitFileState -- NAMES` prints."""
    by_name = {u.name: u for u in units}
    return "".join(
        f"Id={n}\nDescription={by_name[n].description}\nUnitFileState={by_name[n].file_state}\n\n"
        for n in names if n in by_name)


def wait_for(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} did not happen within {timeout} s")


class Child:
    """A process this module started; stop() kills it, if it still runs, and reaps it."""

    proc = None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


class PrivateBus(Child):
    """A dbus-daemon of its own on `directory`/bus; stop() ends it, start() again reuses
    the address."""

    def __init__(self, directory):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.socket = self.directory / "bus"
        self.address = f"unix:path={self.socket}"
        self.config = self.directory / "bus.conf"
        self.config.write_text(BUS_CONFIG.format(socket=self.socket))
        self.proc = None

    def start(self):
        if self.socket.exists():
            self.socket.unlink()
        self.proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={self.config}", "--nofork", "--nopidfile",
             "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()  # written once it listens
        if not line.strip():
            raise AssertionError("dbus-daemon did not start")
        return self


class FakeSystemd(Child):
    """This program on `bus` answering from `units`; `calls()` counts what it was asked."""

    def __init__(self, bus, units, patterns=True):
        self.bus = bus
        self.table = bus.directory / "units.json"
        self.table.write_text(json.dumps([asdict(u) for u in units]))
        self.log = bus.directory / "calls.log"
        self.patterns = patterns
        self.proc = None

    def start(self):
        args = [sys.executable, __file__, "--address", self.bus.address, "--units",
                str(self.table), "--log", str(self.log)]
        if not self.patterns:
            args.append("--no-patterns")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the fake systemd did not start")
        return self

    def hang(self, hanging=True):
        self.proc.send_signal(signal.SIGUSR1 if hanging else signal.SIGUSR2)

    def calls(self, method=None):
        try:
            lines = self.log.read_text().splitlines()
        except FileNotFoundError:
            return 0
        return sum(1 for line in lines if method is None or line == method)


def serve(argv):
    import argparse

    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--units", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--no-patterns", action="store_true")
    opts = parser.parse_args(argv)

    units = [Unit(**u) for u in json.loads(Path(opts.units).read_text())]
    by_path = {object_path(u.name): u for u in units}
    state = {"hanging": False, "held": []}
    log = open(opts.log, "a", buffering=1)

    def rows(selected):
        # The manager's own order is its hash table's: anything but sorted.
        return [(u.name, u.description, u.load, u.active, u.sub, "",
                 dbus.ObjectPath(object_path(u.name)), dbus.UInt32(0), "",
                 dbus.ObjectPath("/")) for u in reversed(selected)]

    def answer(method, reply, value):
        log.write(method + "\n")
        if state["hanging"]:
            state["held"].append(reply)  # kept, so the call is never answered
        else:
            reply(value)

    DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(opts.address)

    class Manager(dbus.service.Object):
        @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssssouso)",
                             async_callbacks=("reply", "error"))
        def ListUnits(self, reply, error):
            answer("ListUnits", reply, rows(units))

    class PatternManager(Manager):
        @dbus.service.method(MANAGER, in_signature="asas", out_signature="a(ssssssouso)",
                             async_callbacks=("reply", "error"))
        def ListUnitsByPatterns(self, states, patterns, reply, error):
            import fnmatch
            chosen = [u for u in units
                      if (not states or u.load in states or u.active in states or u.sub in states)
                      and (not patterns or any(fnmatch.fnmatchcase(u.name, p) for p in patterns))]
            answer("ListUnitsByPatterns", reply, rows(chosen))

    class Units(dbus.service.FallbackObject):
        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                             out_signature="v", rel_path_keyword="rel",
                             async_callbacks=("reply", "error"))
        def Get(self, interface, prop, rel, reply, error):
            unit = by_path.get(UNIT_PREFIX + rel)
            if unit is None or interface != "org.freedesktop.systemd1.Unit" \
                    or prop != "UnitFileState":
                log.write("Get\n")
                error(dbus.exceptions.DBusException(
                    "no such unit or property", name="org.freedesktop.DBus.Error.UnknownObject"))
                return
            answer("Get", reply, dbus.String(unit.file_state, variant_level=1))

    (Manager if opts.no_patterns else PatternManager)(conn, "/org/freedesktop/systemd1")
    Units(conn, UNIT_PREFIX)
    name = dbus.service.BusName("org.freedesktop.systemd1", conn)

    def set_hanging(hanging):
        state["hanging"] = hanging
        if not hanging:
            state["held"].clear()
        return True

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, set_hanging, True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, set_hanging, False)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    conn.call_on_disconnection(lambda _conn: loop.quit())
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    serve(sys.argv[1:])
