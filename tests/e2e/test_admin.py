"""Administrative commands run for real in a private mount namespace: /etc is overlaid by a
throw-away layer and /usr/local/bin by an empty tmpfs, so install, uninstall and token
rotate write their fixed paths without touching this machine. A fake `systemctl` first on
PATH records its arguments and can be told to fail."""

import json
import os
import re
import resource
import shlex
import signal
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import API_TOKEN, BIN

INSTALLED = "/usr/local/bin/tarnwick"
UNIT_TEXT = (
    "[Unit]\nDescription=Tarnwick Agent\nAfter=network-online.target\n"
    "Wants=network-online.target\n\n[Service]\nType=simple\n"
    "ExecStart=/usr/local/bin/tarnwick run\nRestart=always\nRestartSec=5\nUser=root\n\n"
    "[Install]\nWantedBy=multi-user.target\n"
)
TOKEN_RE = re.compile(r"^[A-Za-z0-9]{40}$")

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
echo "fake systemctl: $*"
for word in $SYSTEMCTL_FAIL; do
  if [ "$word" = "$1" ]; then echo "fake systemctl: $1 failed" >&2; exit 1; fi
done
exit 0
"""

# Mounts private copies of the install locations; "$1" is an empty directory for the
# overlay's writable layer. The rest of the arguments are the command to run.
NS_SETUP = r"""set -e
ov="$1"; shift
mount -t tmpfs -o mode=0755 tmpfs "$ov"
mkdir "$ov/upper" "$ov/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$ov/upper,workdir=$ov/work" /etc
mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
set +e
"""


def namespaces_permitted():
    try:
        r = subprocess.run(["unshare", "--mount", "sh", "-c",
                            "mount -t tmpfs tmpfs /mnt && umount /mnt"],
                           capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


needs_namespace = pytest.mark.skipif(
    not namespaces_permitted(),
    reason="mount namespaces are not permitted here (needs root or CAP_SYS_ADMIN and unshare)")


@dataclass
class Step:
    """One command run inside the namespace."""
    args: list
    binary: str = BIN
    systemctl: bool = True
    fail: str = ""          # systemctl sub-commands that exit 1, blank separated
    env: dict = field(default_factory=dict)
    setup: str = ""         # shell run before the command (inside the namespace)


@dataclass
class Outcome:
    rc: int
    stdout: str
    stderr: str
    state: Path             # copies of /etc/tarnwick, /usr/local/bin and the unit file

    def log_lines(self):
        return [l for l in self.stdout.splitlines() if l.startswith("time=")]

    def config(self, name="config.json"):
        return json.loads((self.state / "etc_tarnwick" / name).read_text())

    def mode(self, rel):
        return stat.S_IMODE((self.state / rel).lstat().st_mode)


class Namespace:
    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.fakebin = tmp_path / "fakebin-admin"
        self.fakebin.mkdir(exist_ok=True)
        (self.fakebin / "systemctl").write_text(FAKE_SYSTEMCTL)
        (self.fakebin / "systemctl").chmod(0o755)
        self.emptybin = tmp_path / "emptybin"
        self.emptybin.mkdir(exist_ok=True)
        self.calls_file = tmp_path / "systemctl-calls"

    def calls(self):
        if not self.calls_file.exists():
            return []
        return self.calls_file.read_text().splitlines()

    def run(self, *steps, timeout=60):
        """Runs the steps one after another in one fresh namespace; returns an Outcome each."""
        ov = self.tmp / f"ov{os.urandom(4).hex()}"
        out = self.tmp / f"out{os.urandom(4).hex()}"
        ov.mkdir()
        out.mkdir()
        script = [NS_SETUP]
        for i, s in enumerate(steps):
            path = f"{self.fakebin}:/usr/bin:/bin" if s.systemctl else str(self.emptybin)
            env = {"PATH": path, "HOME": "/root", "SYSTEMCTL_LOG": str(self.calls_file),
                   "SYSTEMCTL_FAIL": s.fail, **s.env}
            cmd = ["/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in env.items()]
            cmd += [s.binary] + list(s.args)
            d = out / str(i)
            script.append(s.setup)
            script.append(f"{shlex.join(cmd)} >{d}.stdout 2>{d}.stderr </dev/null; "
                          f"echo $? >{d}.rc")
            script.append(
                f"mkdir -p {d}; "
                f"[ -e /etc/tarnwick ] && cp -a /etc/tarnwick {d}/etc_tarnwick; "
                f"cp -a /usr/local/bin {d}/bin; "
                f"[ -e /etc/systemd/system/tarnwick.service ] && "
                f"cp -a /etc/systemd/system/tarnwick.service {d}/unit; true")
        r = subprocess.run(["unshare", "--mount", "sh", "-c", "\n".join(script), "sh", str(ov)],
                           capture_output=True, text=True, timeout=timeout)
        assert r.returncode == 0, r.stderr
        results = []
        for i in range(len(steps)):
            d = out / str(i)
            results.append(Outcome(int((out / f"{i}.rc").read_text()),
                                   (out / f"{i}.stdout").read_text(),
                                   (out / f"{i}.stderr").read_text(), d))
        return results


@pytest.fixture
def ns(tmp_path):
    return Namespace(tmp_path)


def summary_of(stdout):
    """The 12 summary lines at the end of standard output."""
    lines = stdout.split("\n")
    assert lines[-1] == "", "summary ends with a line feed"
    return lines[-13:-1]


def check_summary(stdout, token, port):
    s = summary_of(stdout)
    assert s[0] == "" and s[1] == "Tarnwick installed successfully." and s[2] == ""
    assert s[3] == "API URL:"
    m = re.fullmatch(rf"http://(SERVER_IP|[0-9a-fA-F.:]+):{port}", s[4])
    assert m, s[4]
    assert s[5] == "" and s[6] == "Health:"
    assert s[7] == f"http://{m.group(1)}:{port}/health"
    assert s[8] == "" and s[9] == "Server Token (register in Android app):"
    assert s[10] == token
    assert s[11] == ""


def levels_and_messages(outcome):
    out = []
    for line in outcome.log_lines():
        m = re.match(r'time=\S+ level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S+)', line)
        assert m, line
        out.append((m.group(1), m.group(2).strip('"')))
    return out


# ---- install -------------------------------------------------------------------------

@needs_namespace
def test_install_on_a_fresh_tree(ns):
    (r,) = ns.run(Step(["install"]))
    assert r.rc == 0, r.stdout + r.stderr
    assert r.stderr == ""
    cfg = r.config()
    assert TOKEN_RE.match(cfg["token"]) and re.search(r"\d", cfg["token"])
    assert list(cfg)[:4] == ["server_name", "listen_host", "listen_port", "token"]
    assert r.mode("etc_tarnwick") == 0o755
    assert r.mode("etc_tarnwick/config.json") == 0o600
    assert (r.state / "bin" / "tarnwick").read_bytes() == Path(BIN).read_bytes()
    assert r.mode("bin/tarnwick") == 0o755
    assert sorted(p.name for p in (r.state / "bin").iterdir()) == ["tarnwick"]
    assert (r.state / "unit").read_text() == UNIT_TEXT
    assert r.mode("unit") == 0o644
    assert ns.calls() == ["daemon-reload", "enable -- tarnwick.service", "start -- tarnwick.service"]
    # systemctl's own output reaches the installer's standard output.
    assert "fake systemctl: enable -- tarnwick.service" in r.stdout
    assert levels_and_messages(r) == []
    check_summary(r.stdout, cfg["token"], 9091)


@needs_namespace
def test_second_install_from_the_installed_copy(ns):
    first, second = ns.run(Step(["install"]), Step(["install"], binary=INSTALLED))
    assert first.rc == 0 and second.rc == 0, second.stdout + second.stderr
    assert "could not copy binary" not in second.stdout
    assert levels_and_messages(second) == []
    assert second.config()["token"] == first.config()["token"]
    assert (second.state / "bin" / "tarnwick").read_bytes() == Path(BIN).read_bytes()
    assert ns.calls() == ["daemon-reload", "enable -- tarnwick.service",
                          "start -- tarnwick.service"] * 2
    check_summary(second.stdout, first.config()["token"], 9091)


@needs_namespace
def test_install_replaces_an_older_executable(ns):
    old = "printf '#!/bin/sh\\necho old\\n' >/usr/local/bin/tarnwick; chmod 700 " + INSTALLED
    (r,) = ns.run(Step(["install"], setup=old))
    assert r.rc == 0
    assert (r.state / "bin" / "tarnwick").read_bytes() == Path(BIN).read_bytes()
    assert r.mode("bin/tarnwick") == 0o755
    assert sorted(p.name for p in (r.state / "bin").iterdir()) == ["tarnwick"]


@needs_namespace
def test_port_flag_is_stored_and_kept(ns):
    first, second = ns.run(Step(["install", "--port", "8088"]),
                           Step(["install"], binary=INSTALLED))
    assert first.rc == 0 and second.rc == 0
    assert first.config()["listen_port"] == 8088
    assert second.config()["listen_port"] == 8088
    check_summary(first.stdout, first.config()["token"], 8088)
    check_summary(second.stdout, first.config()["token"], 8088)


@needs_namespace
def test_environment_port_is_not_what_the_service_uses(ns):
    # The service runs without the installer's environment: the summary shows the port it
    # will listen on, the stored one (or the flag's, which is stored).
    plain, flagged = ns.run(Step(["install"], env={"TARNWICK_PORT": "7100"}),
                            Step(["install", "--port", "8088"], env={"TARNWICK_PORT": "7100"}))
    assert plain.rc == 0 and flagged.rc == 0
    assert plain.config()["listen_port"] == 9091
    check_summary(plain.stdout, plain.config()["token"], 9091)
    assert flagged.config()["listen_port"] == 8088
    check_summary(flagged.stdout, flagged.config()["token"], 8088)


@needs_namespace
def test_install_with_another_config_file(ns):
    (r,) = ns.run(Step(["install", "--config", "/etc/tarnwick-alt/agent.json"],
                       setup="mkdir -p /etc/tarnwick-alt"))
    assert r.rc == 0, r.stdout + r.stderr
    # The default directory is made for the service even though the file lives elsewhere.
    assert sorted(p.name for p in (r.state / "etc_tarnwick").iterdir()) == []
    assert r.mode("etc_tarnwick") == 0o755
    assert re.search(r"^[A-Za-z0-9]{40}$", r.stdout, re.M)
    # The service reads the file whose token the summary shows.
    assert (r.state / "unit").read_text() == UNIT_TEXT.replace(
        "tarnwick run\n", "tarnwick run --config /etc/tarnwick-alt/agent.json\n")


@needs_namespace
def test_install_config_flag_reaches_the_unit(ns):
    # /srv gets a throw-away tmpfs of its own inside the namespace.
    srv = "mount -t tmpfs -o mode=0755 tmpfs /srv || exit 1"
    other, default, explicit = ns.run(
        Step(["install", "--config", "/srv/x/config.json"], setup=srv),
        Step(["install"]),
        Step(["install", "--config", "/etc/tarnwick/config.json"], binary=INSTALLED))
    assert other.rc == 0, other.stdout + other.stderr
    assert (other.state / "unit").read_text() == UNIT_TEXT.replace(
        "ExecStart=/usr/local/bin/tarnwick run\n",
        "ExecStart=/usr/local/bin/tarnwick run --config /srv/x/config.json\n")
    token = summary_of(other.stdout)[10]
    assert TOKEN_RE.match(token)
    # The default install, with or without the flag, keeps the unit byte for byte.
    for r in (default, explicit):
        assert r.rc == 0, r.stdout + r.stderr
        assert (r.state / "unit").read_bytes() == UNIT_TEXT.encode()
        assert summary_of(r.stdout)[10] == r.config()["token"] != token


@needs_namespace
def test_install_without_systemctl(ns):
    (r,) = ns.run(Step(["install"], systemctl=False))
    assert r.rc == 0
    assert levels_and_messages(r) == [
        ("WARN", "systemctl not available; skipping service installation")]
    assert not (r.state / "unit").exists()
    assert ns.calls() == []
    check_summary(r.stdout, r.config()["token"], 9091)


@needs_namespace
def test_failing_daemon_reload_ends_without_summary(ns):
    (r,) = ns.run(Step(["install"], fail="daemon-reload"))
    assert r.rc == 1
    lines = r.log_lines()
    assert len(lines) == 1
    assert 'level=ERROR msg="daemon-reload failed" error="systemctl [daemon-reload]: exit status 1"' \
        in lines[0]
    assert "Tarnwick installed successfully." not in r.stdout
    assert "fake systemctl: daemon-reload failed" in r.stderr
    assert ns.calls() == ["daemon-reload"]
    assert (r.state / "unit").read_text() == UNIT_TEXT


@needs_namespace
def test_failing_enable_and_start_are_logged_and_install_goes_on(ns):
    (r,) = ns.run(Step(["install"], fail="enable start"))
    assert r.rc == 0
    assert levels_and_messages(r) == [("ERROR", "enabling service failed"),
                                      ("ERROR", "starting service failed")]
    assert 'error="systemctl [enable -- tarnwick.service]: exit status 1"' in r.stdout
    assert 'error="systemctl [start -- tarnwick.service]: exit status 1"' in r.stdout
    assert ns.calls() == ["daemon-reload", "enable -- tarnwick.service", "start -- tarnwick.service"]
    check_summary(r.stdout, r.config()["token"], 9091)


@needs_namespace
def test_install_with_a_broken_configuration(ns):
    broken = "mkdir -p /etc/tarnwick; echo '{' >/etc/tarnwick/config.json"
    (r,) = ns.run(Step(["install"], setup=broken))
    assert r.rc == 1
    assert levels_and_messages(r) == [("ERROR", "could not prepare configuration")]
    assert "parsing config /etc/tarnwick/config.json: " in r.stdout
    assert not (r.state / "bin" / "tarnwick").exists()
    assert ns.calls() == []


@needs_namespace
def test_install_keeps_a_valid_token_and_narrows_the_mode(ns):
    existing = ("mkdir -p /etc/tarnwick; "
                f"echo '{{\"token\": \"{API_TOKEN}\"}}' >/etc/tarnwick/config.json; "
                "chmod 644 /etc/tarnwick/config.json")
    (r,) = ns.run(Step(["install", "--port", "9300"], setup=existing))
    assert r.rc == 0
    assert r.config()["token"] == API_TOKEN
    assert r.mode("etc_tarnwick/config.json") == 0o600
    check_summary(r.stdout, API_TOKEN, 9300)


def test_install_flags():
    h = subprocess.run([BIN, "install", "-h"], capture_output=True, text=True, timeout=30)
    assert h.returncode == 0
    assert h.stdout == ""
    assert h.stderr.startswith("Usage of install:\n  -config string\n")
    bad = subprocess.run([BIN, "install", "--bogus"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2
    assert bad.stderr.startswith("flag provided but not defined: -bogus\nUsage of install:\n")


def run_unprivileged(args):
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN]
                          + args, capture_output=True, text=True, timeout=30)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to another user")
def test_root_is_required():
    r = run_unprivileged(["install"])
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "install must be run as root (try: sudo tarnwick install)\n")
    r = run_unprivileged(["uninstall"])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "uninstall must be run as root\n")


# ---- uninstall -----------------------------------------------------------------------

@needs_namespace
def test_uninstall_twice_and_with_arguments(ns):
    inst, first, second, third = ns.run(Step(["install"]), Step(["uninstall"]),
                                        Step(["uninstall"]), Step(["uninstall", "--anything"]))
    assert inst.rc == 0
    closing = "Tarnwick uninstalled. Config kept at /etc/tarnwick\n"
    for r in (first, second, third):
        assert r.rc == 0
        assert r.stdout.endswith(closing)
        assert not (r.state / "unit").exists()
        assert not (r.state / "bin" / "tarnwick").exists()
        assert r.config()["token"] == inst.config()["token"]
    uninstall_calls = ["stop -- tarnwick.service", "disable -- tarnwick.service", "daemon-reload"]
    assert ns.calls()[3:] == uninstall_calls * 3


@needs_namespace
def test_uninstall_goes_on_when_systemctl_fails(ns):
    inst, r = ns.run(Step(["install"]), Step(["uninstall"], fail="stop disable daemon-reload"))
    assert r.rc == 0
    assert r.stdout.endswith("Tarnwick uninstalled. Config kept at /etc/tarnwick\n")
    assert not (r.state / "unit").exists()


@needs_namespace
def test_uninstall_without_systemctl_leaves_the_unit(ns):
    inst, r = ns.run(Step(["install"]), Step(["uninstall"], systemctl=False))
    assert r.rc == 0
    assert r.stdout == "Tarnwick uninstalled. Config kept at /etc/tarnwick\n"
    assert (r.state / "unit").read_text() == UNIT_TEXT
    assert not (r.state / "bin" / "tarnwick").exists()


# ---- token ---------------------------------------------------------------------------

def write_config(path, **members):
    path.write_text(json.dumps(members))
    path.chmod(0o600)
    return path


@needs_namespace
def test_token_usage_and_missing_configuration(ns):
    results = ns.run(Step(["token"]), Step(["token", "list"]), Step(["token", "show"]),
                     Step(["token", "rotate"]))
    want = [
        "usage: tarnwick token <show|rotate> [--config path]\n",
        "config not found at /etc/tarnwick/config.json; run install first\n",
        "config not found at /etc/tarnwick/config.json; run install first\n",
        "config not found at /etc/tarnwick/config.json; run install first\n",
    ]
    for r, w in zip(results, want):
        assert (r.rc, r.stdout, r.stderr) == (1, "", w)
    assert not (results[-1].state / "etc_tarnwick").exists()


@needs_namespace
def test_token_flag_before_the_word_is_a_word(ns, tmp_path):
    other = write_config(tmp_path / "other.json", token=API_TOKEN)
    default = (f"mkdir -p /etc/tarnwick; echo '{{\"token\": \"{API_TOKEN}\"}}' "
               ">/etc/tarnwick/config.json")
    (r,) = ns.run(Step(["token", "--config", str(other), "show"], setup=default))
    assert (r.rc, r.stdout, r.stderr) == (1, "", "usage: tarnwick token <show|rotate>\n")


def test_token_show_cases(tmp_path):
    valid = write_config(tmp_path / "valid.json", token=API_TOKEN)
    empty = write_config(tmp_path / "empty.json", token="")
    odd = write_config(tmp_path / "odd.json", token="short-token")
    broken = tmp_path / "broken.json"
    broken.write_text("{")
    missing = tmp_path / "missing.json"
    cases = [
        ("valid", ["show", "--config", str(valid)], 0, API_TOKEN + "\n", ""),
        ("two-dash equals", ["show", f"--config={valid}"], 0, API_TOKEN + "\n", ""),
        ("stored as is", ["show", "-config", str(odd)], 0, "short-token\n", ""),
        ("empty", ["show", "--config", str(empty)], 1, "", "no token configured\n"),
        ("missing", ["show", "--config", str(missing)], 1, "",
         f"config not found at {missing}; run install first\n"),
        ("wrong word", ["list", "--config", str(valid)], 1, "",
         "usage: tarnwick token <show|rotate>\n"),
        ("wrong word, missing file", ["list", "--config", str(missing)], 1, "",
         f"config not found at {missing}; run install first\n"),
    ]
    for name, args, rc, out, err in cases:
        r = subprocess.run([BIN, "token"] + args, capture_output=True, text=True, timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (rc, out, err), name
    r = subprocess.run([BIN, "token", "show", "--config", str(broken)], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(f"could not load config: parsing config {broken}: ")
    # The token file is never rewritten by show.
    assert json.loads(odd.read_text()) == {"token": "short-token"}


def test_token_flags(tmp_path):
    h = subprocess.run([BIN, "token", "show", "-h"], capture_output=True, text=True, timeout=30)
    assert h.returncode == 0
    assert h.stderr == ('Usage of token:\n  -config string\n    \tconfig file path '
                        '(default "/etc/tarnwick/config.json")\n')
    bad = subprocess.run([BIN, "token", "show", "--port", "1"], capture_output=True, text=True,
                         timeout=30)
    assert bad.returncode == 2
    assert bad.stderr.startswith("flag provided but not defined: -port\nUsage of token:\n")


def test_token_rotate_saves_prints_and_restarts(tmp_path):
    ns = Namespace(tmp_path)  # only for its fake systemctl; rotate is run directly
    cfg = write_config(tmp_path / "config.json", token=API_TOKEN, server_name="kept")
    env = {"PATH": f"{ns.fakebin}:/usr/bin:/bin", "SYSTEMCTL_LOG": str(ns.calls_file),
           "SYSTEMCTL_FAIL": "restart"}
    tokens = []
    for _ in range(2):
        r = subprocess.run([BIN, "token", "rotate", "--config", str(cfg)], capture_output=True,
                           text=True, timeout=30, env=env)
        assert r.returncode == 0 and r.stderr == ""
        lines = r.stdout.split("\n")
        assert lines[0] == "New token generated:" and lines[2] == "" and len(lines) == 3
        token = lines[1]
        assert TOKEN_RE.match(token) and re.search(r"\d", token) and re.search(r"[A-Za-z]", token)
        saved = json.loads(cfg.read_text())
        assert saved["token"] == token and saved["server_name"] == "kept"
        assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
        tokens.append(token)
    assert tokens[0] != tokens[1] and API_TOKEN not in tokens
    # The restart's output is discarded and its failure ignored.
    assert ns.calls() == ["restart -- tarnwick.service"] * 2


def test_token_rotate_without_systemctl(tmp_path):
    cfg = write_config(tmp_path / "config.json", token="")
    empty = tmp_path / "empty"
    empty.mkdir()
    r = subprocess.run([BIN, "token", "rotate", "--config", str(cfg)], capture_output=True,
                       text=True, timeout=30, env={"PATH": str(empty)})
    assert r.returncode == 0
    assert json.loads(cfg.read_text())["token"] == r.stdout.split("\n")[1]


def test_token_rotate_failure_keeps_the_old_file(tmp_path):
    cfg = write_config(tmp_path / "config.json", token=API_TOKEN)
    before = cfg.read_bytes()

    def small_files():
        # Any write past 100 bytes fails (EFBIG) instead of ending the process.
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    r = subprocess.run([BIN, "token", "rotate", "--config", str(cfg)], capture_output=True,
                       text=True, timeout=30, preexec_fn=small_files)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "could not rotate token: writing config: file too large\n"
    assert cfg.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


def test_token_load_error_names_the_cause(tmp_path):
    blocker = tmp_path / "dir"
    blocker.mkdir()
    r = subprocess.run([BIN, "token", "rotate", "--config", str(blocker)], capture_output=True,
                       text=True, timeout=30)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"could not load config: reading config {blocker}: is a directory\n"
