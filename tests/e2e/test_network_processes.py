"""Network, connection, process and service sections as a client sees them, on this
machine: the test's own loopback listener, the agent's own process, the fake systemctl."""

import os
import pwd
import socket

TCP_STATES = {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
              "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", ""}


def data_of(agent, path):
    r = agent.get(path)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["success"] is True
    return body["data"]


def numeric_proc_entries():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def test_listener_of_this_process_is_in_the_connection_list(agent_factory):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        agent = agent_factory()
        agent.wait_ready()
        data = data_of(agent, "/v1/network/connections")

    assert list(data) == ["connections", "total"]
    conns = data["connections"]
    assert data["total"] == len(conns)
    mine = [c for c in conns if c["local_address"] == f"127.0.0.1:{port}"]
    assert mine == [{"protocol": "tcp", "local_address": f"127.0.0.1:{port}",
                     "remote_address": "0.0.0.0:0", "state": "LISTEN", "pid": os.getpid()}]
    # The agent's own API listener belongs to the agent.
    api = [c for c in conns
           if c["local_address"] == f"127.0.0.1:{agent.port}" and c["state"] == "LISTEN"]
    assert len(api) == 1 and api[0]["pid"] == agent.proc.pid
    for c in conns:
        assert "process_name" not in c
        assert c["protocol"] in ("tcp", "udp", "unix")
        if c["protocol"] == "tcp":
            assert c["state"] in TCP_STATES
        else:
            assert c["state"] == "NONE"


def test_network_lists_the_loopback_without_counting_it(shared_agent):
    agent = shared_agent
    data = data_of(agent, "/v1/network")
    assert list(data) == ["primary_interface", "interfaces", "total_rx_bytes", "total_tx_bytes"]
    names = [i["name"] for i in data["interfaces"]]
    assert "lo" in names
    assert data["primary_interface"] != "lo"
    others = [i for i in data["interfaces"] if i["name"] != "lo"]
    # Counters move between two reads, so only the loopback's exclusion is checked exactly
    # when nothing else carries traffic.
    if not others:
        assert data["total_rx_bytes"] == 0 and data["total_tx_bytes"] == 0
    lo = data["interfaces"][names.index("lo")]
    assert lo["mac"] == ""
    assert "127.0.0.1" in (lo["ips"] or [])
    assert "speed_mbps" not in lo


def test_agent_process_is_listed_with_its_name(shared_agent):
    agent = shared_agent
    before = numeric_proc_entries()
    data = data_of(agent, "/v1/processes")
    after = numeric_proc_entries()

    assert list(data) == ["total", "processes"]
    low, high = min(before, after), max(before, after)
    slack = max(5, high // 20)
    assert low - slack <= data["total"] <= high + slack
    procs = data["processes"]
    assert len(procs) == min(200, data["total"])
    pids = [p["pid"] for p in procs]
    assert pids == sorted(pids)
    if len(procs) < 200 or agent.proc.pid <= pids[-1]:
        me = [p for p in procs if p["pid"] == agent.proc.pid]
        assert len(me) == 1
        me = me[0]
        assert me["name"] == "tarnwick"
        assert me["user"] == pwd.getpwuid(os.getuid()).pw_name
        assert me["exe_path"] == os.path.realpath(agent.proc.args[0])
        assert me["command"].startswith(agent.proc.args[0] + " run --config ")
        assert me["memory_rss_bytes"] > 0
        assert me["status"] in ("sleep", "running")
        assert 0 <= me["running_seconds"] < 600


def test_top_processes_have_their_lists(shared_agent):
    agent = shared_agent
    data = data_of(agent, "/v1/processes/top")
    assert list(data)[:2] == ["top_cpu", "top_memory"]
    assert 0 < len(data["top_cpu"]) <= 10
    assert 0 < len(data["top_memory"]) <= 10
    cpu = [p["cpu_percent"] for p in data["top_cpu"]]
    assert all(a >= b for a, b in zip(cpu, cpu[1:]))
    for p in data.get("top_io") or []:
        assert p["read_bytes"] > 0 or p["write_bytes"] > 0


def test_services_come_from_systemctl(shared_agent):
    agent = shared_agent
    data = data_of(agent, "/v1/services")
    assert data == {"services": [{"name": "ssh.service", "status": "active", "active": True,
                                  "enabled": True,
                                  "description": "OpenBSD Secure Shell server"}],
                    "total": 1}


def test_services_are_null_without_systemctl(agent_factory, tmp_path):
    # A PATH holding only a fake `who`, so systemctl cannot be found at all.
    bare = tmp_path / "bare"
    bare.mkdir()
    who = bare / "who"
    who.write_text("#!/bin/sh\nexit 0\n")
    who.chmod(0o755)
    agent = agent_factory(env={"PATH": str(bare)})
    agent.wait_ready()
    assert data_of(agent, "/v1/services") == {"services": None, "total": 0}
