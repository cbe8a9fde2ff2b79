"""Monitored ports as a client sees them: the socket table of this machine, sockets opened
by the test on 127.0.0.1, and the port_closed alert."""

import os
import re
import socket
import time

from conftest import base_config, free_port


def data_of(agent, path):
    r = agent.get(path)
    assert r.status_code == 200, r.text
    return r


def wait_for_ports(agent, timeout=20):
    """The port schedule's first pass comes one interval after the first collection."""
    end = time.time() + timeout
    while time.time() < end:
        r = agent.get("/v1/ports")
        if r.status_code == 200 and r.json()["data"]["ports"] is not None:
            return r.json()["data"]["ports"]
        time.sleep(0.2)
    raise AssertionError("ports never reported")


def own_comm():
    with open("/proc/self/comm") as f:
        return f.read().rstrip("\n")


def test_ports_report_open_closed_and_disabled(agent_factory):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    # Bound but not listening: holds a port nobody else can take, which stays closed.
    idle = socket.socket()
    idle.bind(("127.0.0.1", 0))
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    try:
        lport, cport, uport = (s.getsockname()[1] for s in (listener, idle, udp))
        port = free_port()
        cfg = base_config(port, port_check_interval_seconds=1, monitored_ports=[
            {"name": "Listener", "port": lport, "protocol": "TCP", "enabled": True},
            {"name": "Closed", "port": cport, "protocol": "tcp", "enabled": True},
            {"name": "Datagram", "port": uport, "protocol": "udp", "enabled": True},
            {"name": "Off", "port": lport, "protocol": "tcp", "enabled": False},
        ])
        agent = agent_factory(config=cfg, port=port)
        agent.wait_ready()
        ports = wait_for_ports(agent)
    finally:
        for s in (listener, idle, udp):
            s.close()

    assert ports == [
        {"name": "Listener", "port": lport, "protocol": "TCP", "enabled": True,
         "status": "open", "listening": True, "process_name": own_comm(), "pid": os.getpid()},
        {"name": "Closed", "port": cport, "protocol": "tcp", "enabled": True,
         "status": "closed", "listening": False, "process_name": None, "pid": None},
        {"name": "Datagram", "port": uport, "protocol": "udp", "enabled": True,
         "status": "open", "listening": True, "process_name": own_comm(), "pid": os.getpid()},
        {"name": "Off", "port": lport, "protocol": "tcp", "enabled": False,
         "status": "disabled", "listening": False, "process_name": None, "pid": None},
    ]


def test_closed_port_raises_one_port_closed_alert(agent_factory):
    idle = socket.socket()
    idle.bind(("127.0.0.1", 0))
    try:
        cport = idle.getsockname()[1]
        port = free_port()
        cfg = base_config(port, port_check_interval_seconds=1, monitored_ports=[
            {"name": "Closed", "port": cport, "protocol": "tcp", "enabled": True},
            {"name": "Off", "port": cport, "protocol": "tcp", "enabled": False},
        ])
        agent = agent_factory(config=cfg, port=port)
        agent.wait_ready()
        wait_for_ports(agent)
        r = data_of(agent, "/v1/alerts")
    finally:
        idle.close()

    alerts = [a for a in r.json()["data"]["alerts"] or [] if a["type"] == "port_closed"]
    assert len(alerts) == 1
    a = alerts[0]
    assert a["level"] == "critical"
    assert a["message"] == f"Monitored port Closed ({cport}) is closed"
    assert a["value"] == cport and isinstance(a["value"], int)
    # An integer on the wire, not a floating-point text.
    assert re.search(r'"type":"port_closed","message":"[^"]*","value":%d,' % cport, r.text)
