"""The configuration file as the agent's run command creates, repairs and rejects it.

A freshly created file holds the default public ping and DNS targets; their first check
comes only after ping_interval_seconds (60 s), so every agent started on such a file here is
stopped within a few seconds and never sends traffic beyond loopback."""

import json
import os
import pty
import re
import select
import signal
import stat
import subprocess
import time

from conftest import API_TOKEN, BIN, base_config, free_port
from test_cli import wait_exit

HINT = "Generated a new API token; print it with: tarnwick token show"
KEYS = ["server_name", "listen_host", "listen_port", "token", "history_minutes",
        "collect_interval_seconds", "ping_interval_seconds", "port_check_interval_seconds",
        "monitored_ports", "ping_targets", "dns_targets", "thresholds", "demonstration"]
TOKEN_RE = re.compile(r"^[A-Za-z0-9]{40}$")


def write(path, text, mode=0o600):
    path.write_text(text)
    path.chmod(mode)
    return path


def check_token(token):
    assert TOKEN_RE.match(token), token
    assert re.search(r"[A-Za-z]", token) and re.search(r"\d", token), token


def test_first_start_creates_the_file(agent_factory, tmp_path):
    cfg = tmp_path / "config.json"
    port = free_port()
    agent = agent_factory(write_config=False,
                          args=["run", "--config", str(cfg), "--port", str(port)])
    agent.proc.send_signal(signal.SIGTERM)
    assert wait_exit(agent) == 0
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    text = cfg.read_text()
    data = json.loads(text)
    assert list(data) == KEYS
    assert text.startswith('{\n  "server_name": "My Linux Server",\n  "listen_host": "0.0.0.0",\n')
    assert text.endswith("\n  \"demonstration\": false\n}\n")
    check_token(data["token"])
    assert data["listen_port"] == 9091
    assert [p["name"] for p in data["monitored_ports"]] == \
        ["HTTP", "HTTPS", "MySQL", "PostgreSQL", "Redis", "SSH"]
    assert data["thresholds"]["disk_critical_percent"] == 95
    out = "\n".join(agent.output)
    # Standard output is a pipe here (as under a service manager): no token in it.
    assert data["token"] not in out
    assert "Generated API token (store it safely):" not in out
    # The hint names the file that holds the token, since it is not the default one.
    assert agent.output.count(f"{HINT} --config {cfg}") == 1
    assert f"addr=0.0.0.0:{port}" in out


def test_first_start_on_a_terminal_shows_the_token(tmp_path, fake_bin):
    cfg = tmp_path / "config.json"
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "TARNWICK_PORT"}
    env["PATH"] = f"{fake_bin}:{env.get('PATH', '/usr/bin:/bin')}"
    proc = subprocess.Popen([BIN, "run", "--config", str(cfg), "--port", str(free_port())],
                            stdout=slave, stderr=slave, stdin=subprocess.DEVNULL, env=env)
    os.close(slave)
    seen = b""
    try:
        end = time.time() + 15
        while time.time() < end and b"starting agent" not in seen:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
    finally:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=20)
        os.close(master)
    assert rc == 0
    lines = seen.decode().replace("\r\n", "\n").split("\n")
    i = lines.index("Generated API token (store it safely):")
    assert lines[i + 1] == json.loads(cfg.read_text())["token"]
    assert HINT not in lines


def test_existing_valid_token_prints_nothing(agent_factory):
    agent = agent_factory()
    agent.proc.send_signal(signal.SIGTERM)
    assert wait_exit(agent) == 0
    out = "\n".join(agent.output)
    assert HINT not in out and "Generated API token" not in out
    assert json.loads(agent.cfg_path.read_text())["token"] == API_TOKEN


def test_letters_only_token_is_kept(agent_factory):
    agent = agent_factory(token="a" * 40)
    agent.proc.send_signal(signal.SIGTERM)
    assert wait_exit(agent) == 0
    assert not any(line.startswith(HINT) for line in agent.output)
    assert json.loads(agent.cfg_path.read_text())["token"] == "a" * 40


def test_invalid_tokens_are_replaced(agent_factory):
    for bad in ["", "1" * 40, API_TOKEN[:-1], API_TOKEN + "x", API_TOKEN[:-1] + "-"]:
        agent = agent_factory(token=bad)
        agent.proc.send_signal(signal.SIGTERM)
        assert wait_exit(agent) == 0
        assert f"{HINT} --config {agent.cfg_path}" in agent.output
        saved = json.loads(agent.cfg_path.read_text())
        check_token(saved["token"])
        assert saved["token"] != bad
        assert saved["server_name"] == "e2e server"  # the rest of the file is kept
        assert stat.S_IMODE(agent.cfg_path.stat().st_mode) == 0o600


def test_unusable_configurations_stop_the_start(tmp_path):
    cases = [
        ("syntax error", "{", "parsing config {path}: invalid JSON at offset "),
        ("string port", '{"listen_port": "9091"}',
         'parsing config {path}: listen_port: cannot use string as integer"'),
        ("fraction", '{"history_minutes": 1.5}',
         'parsing config {path}: history_minutes: number is not an integer"'),
        ("directory", None, 'reading config {path}: is a directory"'),
    ]
    for name, text, want in cases:
        path = tmp_path / name.replace(" ", "-")
        if text is None:
            path.mkdir()
        else:
            write(path, text)
        r = subprocess.run([BIN, "run", "--config", str(path), "--port", str(free_port())],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 1, name
        lines = r.stdout.splitlines()
        assert len(lines) == 1, (name, r.stdout)
        assert 'level=ERROR msg="could not load configuration" error=' in lines[0], name
        assert want.format(path=path) in lines[0], (name, lines[0])
        if text is not None:
            assert path.read_text() == text, name


def test_demonstration_warning(agent_factory):
    agent = agent_factory(demonstration=True)
    agent.proc.send_signal(signal.SIGTERM)
    assert wait_exit(agent) == 0
    warn = [l for l in agent.output if "level=WARN" in l]
    assert len(warn) == 1
    assert warn[0].endswith(
        ' level=WARN msg="demonstration mode enabled \u2014 sensitive data is masked in API '
        'responses"')


def test_port_resolution(agent_factory, tmp_path):
    cfg_port, env_port, flag_port = free_port(), free_port(), free_port()
    cases = [
        ("config", {}, [], cfg_port),
        ("environment", {"TARNWICK_PORT": str(env_port)}, [], env_port),
        ("environment ignored", {"TARNWICK_PORT": "abc"}, [], cfg_port),
        ("environment with blank ignored", {"TARNWICK_PORT": f" {env_port}"}, [], cfg_port),
        ("environment zero ignored", {"TARNWICK_PORT": "0"}, [], cfg_port),
        ("flag wins", {"TARNWICK_PORT": str(env_port)}, ["--port", str(flag_port)], flag_port),
        ("flag above the port range passed over", {"TARNWICK_PORT": str(env_port)},
         ["--port", "70000"], env_port),
        ("environment above the port range passed over", {"TARNWICK_PORT": "65536"}, [],
         cfg_port),
    ]
    for name, env, flags, want in cases:
        # agent_factory writes the configuration (listen_port cfg_port) to this path.
        args = ["run", "--config", str(tmp_path / "config.json")] + flags
        agent = agent_factory(port=cfg_port, env=env, args=args, wait=None)
        line = agent.wait_for_log("starting agent")
        assert f"addr=127.0.0.1:{want}" in line, name
        assert agent.stop() == 0, name


def test_repaired_values_are_not_written_back(agent_factory):
    # Repairs apply in memory; the file is rewritten only when a token is added.
    cfg = base_config(free_port(), history_minutes=0, monitored_ports=[], thresholds={})
    agent = agent_factory(config=cfg)
    agent.proc.send_signal(signal.SIGTERM)
    assert wait_exit(agent) == 0
    assert json.loads(agent.cfg_path.read_text()) == cfg


def test_configuration_that_is_no_regular_file_fails_at_once(tmp_path):
    fifo = tmp_path / "fifo.json"
    os.mkfifo(fifo, 0o600)
    big = tmp_path / "big.json"
    with open(big, "w") as f:
        f.write("{}")
        f.truncate(17 << 20)  # 17 MiB, valid JSON up to the padding
    cases = [
        (fifo, "not a regular file"),
        ("/dev/zero", "not a regular file"),
        (big, "larger than 16 MiB"),
    ]
    for path, why in cases:
        start = time.monotonic()
        r = subprocess.run([BIN, "run", "--config", str(path), "--port", str(free_port())],
                           capture_output=True, text=True, timeout=30)
        took = time.monotonic() - start
        assert r.returncode == 1, path
        lines = r.stdout.splitlines()
        assert len(lines) == 1, (path, r.stdout)
        assert lines[0].endswith(' level=ERROR msg="could not load configuration" '
                                 f'error="reading config {path}: {why}"'), lines[0]
        assert took < 1, (path, took)
        t = subprocess.run([BIN, "token", "show", "--config", str(path)], capture_output=True,
                           text=True, timeout=30)
        assert (t.returncode, t.stdout, t.stderr) == (
            1, "", f"could not load config: reading config {path}: {why}\n"), path
