"""Demonstration mode seen through the API: the start-up warning, identity masked with the
fixed demonstration values, and the routes that stay unmasked."""

import time

from test_engine import QUIET_THRESHOLDS

WARN = ('level=WARN msg="demonstration mode enabled \u2014 sensitive data is masked in API '
        'responses"')


def data(agent, path):
    r = agent.get(path)
    assert r.status_code == 200, (path, r.text)
    return r.json()["data"]


def wait_for(agent, path, pred, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        d = data(agent, path)
        if pred(d):
            return d
        time.sleep(0.2)
    raise AssertionError(f"{what} never seen on {path}")


def demo_name(name):
    return name == "" or name.startswith("demo-")


def test_demonstration_masks_identity(agent_factory):
    # Ping every second so the ping section (loopback only) is filled before the checks.
    agent = agent_factory(demonstration=True, ping_interval_seconds=1,
                          thresholds=QUIET_THRESHOLDS)
    agent.wait_for_log(WARN)
    agent.wait_ready()

    system = data(agent, "/v1/system")
    assert system["hostname"] == "demo-host"
    assert system["boot_time"] == "2024-01-15T08:00:00Z"
    assert system["manufacturer"] == "Demo Vendor"
    assert system["model"] == "Demo Server"
    assert system["virtualization"] == "demo"

    status = data(agent, "/v1/status")
    assert status["hostname"] == "demo-host"
    assert status["server_name"] == "e2e server"

    assert data(agent, "/v1/cpu")["temperature_celsius"] is None

    net = data(agent, "/v1/network")
    assert isinstance(net["interfaces"], list)
    for i, iface in enumerate(net["interfaces"]):
        assert iface["name"] == f"demo-eth{i}"
        assert iface["ips"] == [f"10.0.0.{i + 10}"]
        assert iface["mac"] == "02:42:ac:11:00:02"
    if net["interfaces"]:
        assert net["interfaces"][0]["ips"] == ["10.0.0.10"]
        assert net["primary_interface"] == "demo-eth0"
    else:
        assert net["primary_interface"] == ""

    disks = data(agent, "/v1/disks")["disks"]
    assert isinstance(disks, list)
    for i, d in enumerate(disks):
        assert d["device"] == f"/dev/demo{i + 1}"
        assert d["mount_point"] == f"/demo/mount-{i + 1}"
    for i, d in enumerate(data(agent, "/v1/disk-io")["disks"]):
        assert d["device"] == f"demo-disk-{i + 1}"

    conns = data(agent, "/v1/network/connections")
    for i, c in enumerate(conns["connections"]):
        assert c["local_address"] == f"10.0.0.1:{8000 + i}"
        assert c["remote_address"] == f"10.0.0.2:{9000 + i}"
        assert c.get("process_name", f"demo-svc-{i + 1}") == f"demo-svc-{i + 1}"

    procs = data(agent, "/v1/processes")
    assert procs["total"] >= 1
    for p in procs["processes"]:
        assert demo_name(p["name"]), p
        assert p["user"] == "demo-user"
        assert p["command"] == "demo-process"
        assert p["exe_path"] == "/usr/bin/demo-process"

    top = data(agent, "/v1/processes/top")
    for key in ("top_cpu", "top_memory"):
        for e in top[key]:
            assert demo_name(e["name"]) and e["user"] == "demo-user"

    # No port pass has run (hourly): the absent list is answered as [].
    assert data(agent, "/v1/ports") == {"ports": []}
    # Nobody is logged in on this machine: [] rather than null.
    assert data(agent, "/v1/users") == {"users": []}

    ping = wait_for(agent, "/v1/ping", lambda d: d["internet_status"] != "", "a ping pass")
    assert ping["targets"][0]["host"] == "127.0.0.1"  # ping is not masked
    assert data(agent, "/v1/dns")["configured_servers"] == ["1.1.1.1", "8.8.8.8"]

    dash = data(agent, "/v1/dashboard")
    assert dash["status"]["hostname"] == "demo-host"
    assert dash["status"]["server_name"] == "e2e server"
    assert dash["disk"]["mount_point"] == "/demo/mount-1"
    for e in dash["top_cpu"] + dash["top_memory"]:
        assert demo_name(e["name"]) and e["user"] == "demo-user"
    for s in dash["recent_history"]:
        assert all(demo_name(p["name"]) for p in s["top_processes"])

    hist = data(agent, "/v1/history")
    assert hist["sample_count"] >= 1
    assert all(demo_name(p["name"]) for s in hist["samples"] for p in s["top_processes"])
    ph = data(agent, "/v1/history/processes")
    assert all(demo_name(p["name"]) for s in ph["samples"]
               for p in s["top_cpu"] + s["top_memory"])


def test_unmasked_routes_keep_their_shapes(agent_factory):
    demo = agent_factory(demonstration=True, thresholds=QUIET_THRESHOLDS)
    demo.wait_ready()
    plain = agent_factory(thresholds=QUIET_THRESHOLDS)
    plain.wait_ready()

    dm, pm = data(demo, "/v1/memory"), data(plain, "/v1/memory")
    assert list(dm) == list(pm)
    assert dm["total_bytes"] == pm["total_bytes"]
    assert list(dm["history"]) == ["interval_seconds", "samples"]

    # Before any ping pass both answer the same empty section, and no alert fires.
    for path in ("/v1/ping", "/v1/alerts"):
        assert demo.get(path).content == plain.get(path).content, path
    assert data(demo, "/v1/alerts") == {"alerts": None, "total": 0}

    # The host-identifying route differs only where the masking says.
    ds, ps = data(demo, "/v1/system"), data(plain, "/v1/system")
    assert ds["hostname"] == "demo-host" and ps["hostname"] != "demo-host"
    for key in ("os", "os_version", "kernel", "architecture", "cpu_cores",
                "total_memory_bytes"):
        assert ds[key] == ps[key], key

    cpu = data(demo, "/v1/cpu")
    assert cpu["model"] == data(plain, "/v1/cpu")["model"]
