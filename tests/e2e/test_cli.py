"""Command words, usage text, run flags and the agent's run lifecycle, seen from outside."""

import json
import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import BIN, Agent, base_config, free_port, run_cli, start_process
from test_admin import NS_SETUP, needs_namespace

USAGE = (
    "tarnwick - read-only Linux server monitoring agent\n"
    "\n"
    "Usage:\n"
    "  tarnwick run              Run the monitoring HTTP API\n"
    "  tarnwick install          Install config, systemd service and start\n"
    "  tarnwick uninstall        Stop service and remove binary\n"
    "  tarnwick token show       Print the current API token\n"
    "  tarnwick token rotate     Generate a new API token\n"
    "  tarnwick tls generate     Create a self-signed certificate and turn HTTPS on\n"
    "  tarnwick tls fingerprint  Print the SHA-256 fingerprint of the certificate\n"
    "  tarnwick notify test      Send a test message to every enabled channel\n"
    "  tarnwick version          Print the version\n"
    "\n"
    "Flags (run/install):\n"
    "  --port    int     Port to listen on (overrides env and config)\n"
    "  --config  string  Path to config.json (default /etc/tarnwick/config.json)\n"
    "  --tls             Serve HTTPS with a new self-signed certificate (install)\n"
)

RUN_LISTING = (
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfig file path (default \"/etc/tarnwick/config.json\")\n"
    "  -port int\n"
    "    \tport to listen on\n"
)

def wait_exit(agent, timeout=20):
    """Waits for the process to end and for all of its output (up to end of file)."""
    rc = agent.proc.wait(timeout=timeout)
    while True:
        line = agent._lines.get(timeout=timeout)
        if line is None:
            agent._eof = True  # so the fixture's final stop does not wait for it again
            return rc
        agent.output.append(line)


LOG_LINE = re.compile(
    r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=")


def test_usage_words():
    for word in ("help", "--help", "-h"):
        r = run_cli([word])
        assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, ""), word


def test_run_flag_listing_and_errors():
    cases = [
        (["run", "-h"], 0, RUN_LISTING),
        (["run", "--help"], 0, RUN_LISTING),
        (["run", "-help"], 0, RUN_LISTING),
        (["run", "--bogus"], 2, "flag provided but not defined: -bogus\n" + RUN_LISTING),
        (["run", "--port", "abc"], 2,
         'invalid value "abc" for flag -port: parse error\n' + RUN_LISTING),
        (["run", "--port"], 2, "flag needs an argument: -port\n" + RUN_LISTING),
        # A first word that is not a command is part of the run flags.
        (["--bogus"], 2, "flag provided but not defined: -bogus\n" + RUN_LISTING),
        (["--port=x1"], 2, 'invalid value "x1" for flag -port: parse error\n' + RUN_LISTING),
    ]
    for args, rc, err in cases:
        r = run_cli(args, timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (rc, "", err), args


# ---- lifecycle -----------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_the_agent_with_status_zero(agent_factory, sig):
    agent = agent_factory()
    agent.drain()
    agent.proc.send_signal(sig)
    assert wait_exit(agent) == 0
    msgs = [l for l in agent.output if LOG_LINE.match(l)]
    assert any('msg="starting agent"' in l for l in msgs)
    assert msgs[-1].endswith('level=INFO msg="shutdown signal received"')
    assert not any("graceful shutdown failed" in l for l in agent.output)


def test_second_signal_during_stop_is_absorbed(agent_factory):
    agent = agent_factory()
    agent.drain()
    agent.proc.send_signal(signal.SIGTERM)
    agent.proc.send_signal(signal.SIGTERM)
    agent.proc.send_signal(signal.SIGINT)
    assert wait_exit(agent) == 0
    assert sum("shutdown signal received" in l for l in agent.output) == 1


def test_port_in_use_is_a_server_error_with_status_zero(agent_factory):
    port = free_port()
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))
        s.listen()
        agent = agent_factory(port=port, wait=None)
        rc = wait_exit(agent)
    assert rc == 0
    lines = [l for l in agent.output if LOG_LINE.match(l)]
    assert 'msg="starting agent"' in lines[0] and f"addr=127.0.0.1:{port}" in lines[0]
    assert 'level=ERROR msg="server error"' in lines[1]
    assert "address already in use" in lines[1]
    assert len(lines) == 2, agent.output


def test_unknown_word_runs_the_agent_with_its_flags(agent_factory, tmp_path):
    # "--config" as the first word is not a command: the whole list is the run flags.
    port = free_port()
    cfg = tmp_path / "config.json"
    cfg.write_text(json.dumps(base_config(port)))
    cfg.chmod(0o600)
    agent = agent_factory(write_config=False, args=["--config", str(cfg)], port=port)
    line = agent.wait_for_log("starting agent")
    assert f"addr=127.0.0.1:{port}" in line
    assert agent.stop() == 0


# ---- command words with the default configuration path ----------------------------------

def start_in_namespace(tmp_path, fake_bin, args, cfg):
    """Starts the agent in a private mount namespace whose /etc/tarnwick/config.json is `cfg`."""
    src = tmp_path / "ns-config.json"
    src.write_text(json.dumps(cfg))
    ov = tmp_path / f"ov{os.urandom(4).hex()}"
    ov.mkdir()
    script = NS_SETUP + ('cfg="$1"; shift\n'
                         'mkdir -p /etc/tarnwick && cp "$cfg" /etc/tarnwick/config.json\n'
                         'chmod 600 /etc/tarnwick/config.json\n'
                         'exec "$@"\n')
    cmd = ["unshare", "--mount", "sh", "-c", script, "sh", str(ov), str(src),
           "/usr/bin/env", "-u", "TARNWICK_PORT", f"PATH={fake_bin}:/usr/bin:/bin", BIN] + args
    proc, lines = start_process(cmd, dict(os.environ), tmp_path)
    return Agent(proc, cfg["listen_port"], src, lines)


@needs_namespace
@pytest.mark.parametrize("args,expect_flag_port", [
    ([], False),
    (["VERSION"], False),
    (["foo", "--port", "{flag}"], False),
    (["--port", "{flag}"], True),
    (["run"], False),
])
def test_command_words_that_run_the_agent(tmp_path, fake_bin, args, expect_flag_port):
    cfg_port, flag_port = free_port(), free_port()
    args = [a.format(flag=flag_port) for a in args]
    agent = start_in_namespace(tmp_path, fake_bin, args, base_config(cfg_port))
    try:
        line = agent.wait_for_log("starting agent")
        want = flag_port if expect_flag_port else cfg_port
        assert f"addr=127.0.0.1:{want}" in line
    finally:
        rc = agent.stop()
    assert rc == 0
    assert "tarnwick version" not in "\n".join(agent.output)
