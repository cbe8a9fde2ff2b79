"""The collection engine seen through the API: readiness around the first collection, the
history's size and growth, alerts with nothing firing, and the exact keys of every route."""

import json
import time

from conftest import base_config

# Thresholds no host reaches, so no alert can fire.
QUIET_THRESHOLDS = {
    "cpu_warning_percent": 1000,
    "memory_warning_percent": 1000,
    "disk_warning_percent": 1000,
    "disk_critical_percent": 1000,
    "swap_warning_percent": 1000,
    "load_warning_multiplier": 1000,
    "ping_latency_warning_ms": 1000000,
    "process_cpu_warning_percent": 1000,
}

# A `systemctl` that holds the first general collection (services are among its last
# probes) in its listing until the test creates the gate file; bounded so a failed test
# cannot hang the agent.
GATED_SYSTEMCTL = """#!/bin/sh
if [ "$1" = list-units ]; then
  i=0
  while [ ! -e "{gate}" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
fi
exit 0
"""


def gated_agent(agent_factory, tmp_path, fake_bin, **overrides):
    gate_dir = tmp_path / "gatebin"
    gate_dir.mkdir()
    gate = tmp_path / "gate"
    systemctl = gate_dir / "systemctl"
    systemctl.write_text(GATED_SYSTEMCTL.format(gate=gate))
    systemctl.chmod(0o755)
    env = {"PATH": f"{gate_dir}:{fake_bin}:/usr/bin:/bin"}
    return agent_factory(env=env, **overrides), gate


def ordered(response):
    """The body with every object as a list of (key, value) pairs, order kept."""
    return json.loads(response.text, object_pairs_hook=list)


def data_pairs(response):
    body = ordered(response)
    assert [k for k, _ in body] == ["data", "success"], response.text
    return body[0][1]


# Record key tables: key -> nested record name ("[X]" a list of X), or None. Keys marked
# "?" are left out when empty.
R = {
    "LoadAverage": [("one_minute", None), ("five_minutes", None), ("fifteen_minutes", None)],
    "CPUSample": [("timestamp", None), ("usage_percent", None)],
    "CPUHistory": [("interval_seconds", None), ("samples", "[CPUSample]")],
    "CoreUsage": [("core", None), ("usage_percent", None)],
    "CPUData": [("model", None), ("cores", None), ("threads", None), ("frequency_mhz?", None),
                ("usage_percent", None), ("per_core_usage", "[CoreUsage]"),
                ("load_average", "LoadAverage"), ("temperature_celsius", None),
                ("history", "CPUHistory")],
    "MemorySample": [("timestamp", None), ("usage_percent", None), ("swap_usage_percent", None)],
    "MemoryHistory": [("interval_seconds", None), ("samples", "[MemorySample]")],
    "MemoryData": [("total_bytes", None), ("used_bytes", None), ("free_bytes", None),
                   ("available_bytes", None), ("cached_bytes", None), ("usage_percent", None),
                   ("swap_total_bytes", None), ("swap_used_bytes", None),
                   ("swap_free_bytes", None), ("swap_usage_percent", None),
                   ("history", "MemoryHistory")],
    "DiskInfo": [("device", None), ("mount_point", None), ("filesystem", None),
                 ("total_bytes", None), ("used_bytes", None), ("free_bytes", None),
                 ("usage_percent", None), ("inodes_total?", None), ("inodes_used?", None),
                 ("inodes_free?", None), ("inodes_usage_percent?", None)],
    "DiskIOInfo": [("device", None), ("read_bytes", None), ("write_bytes", None),
                   ("read_count", None), ("write_count", None), ("read_time_ms", None),
                   ("write_time_ms", None)],
    "NetworkInterface": [("name", None), ("mac", None), ("ips", None), ("rx_bytes", None),
                         ("tx_bytes", None), ("rx_packets", None), ("tx_packets", None),
                         ("rx_errors", None), ("tx_errors", None), ("speed_mbps?", None),
                         ("is_up", None)],
    "NetworkData": [("primary_interface", None), ("interfaces", "[NetworkInterface]"),
                    ("total_rx_bytes", None), ("total_tx_bytes", None)],
    "ConnectionInfo": [("protocol", None), ("local_address", None), ("remote_address", None),
                       ("state", None), ("pid?", None), ("process_name?", None)],
    "ProcessInfo": [("pid", None), ("name", None), ("user", None), ("cpu_percent", None),
                    ("memory_percent", None), ("memory_rss_bytes", None), ("status", None),
                    ("running_seconds", None), ("command", None), ("exe_path?", None)],
    "ProcessesData": [("total", None), ("processes", "[ProcessInfo]")],
    "ProcessTopEntry": [("pid", None), ("name", None), ("cpu_percent", None),
                        ("memory_percent", None), ("user", None)],
    "ProcessIOEntry": [("pid", None), ("name", None), ("read_bytes", None),
                       ("write_bytes", None), ("user", None)],
    "ProcessesTopData": [("top_cpu", "[ProcessTopEntry]"), ("top_memory", "[ProcessTopEntry]"),
                         ("top_io?", "[ProcessIOEntry]")],
    "ProcessSnapshot": [("pid", None), ("name", None), ("cpu_percent", None),
                        ("memory_percent", None)],
    "PortInfo": [("name", None), ("port", None), ("protocol", None), ("enabled", None),
                 ("status", None), ("listening", None), ("process_name", None), ("pid", None)],
    "ServiceInfo": [("name", None), ("status", None), ("active", None), ("enabled", None),
                    ("description", None)],
    "UserInfo": [("username", None), ("terminal", None), ("remote_ip", None),
                 ("logged_in_since", None)],
    "PingTargetResult": [("name", None), ("host", None), ("status", None), ("latency_ms", None),
                         ("packet_loss_percent", None), ("last_checked", None)],
    "PingData": [("internet_status", None), ("targets", "[PingTargetResult]")],
    "DNSTestResult": [("server", None), ("domain", None), ("resolved", None),
                      ("response_time_ms", None), ("resolved_ips?", None)],
    "DNSData": [("configured_servers", None), ("tests", "[DNSTestResult]")],
    "Alert": [("level", None), ("type", None), ("message", None), ("value?", None),
              ("created_at", None)],
    "AlertsData": [("alerts", "[Alert]"), ("total", None)],
    "HistorySample": [("timestamp", None), ("cpu_usage_percent", None),
                      ("memory_usage_percent", None), ("swap_usage_percent", None),
                      ("disk_usage_percent", None), ("load_average_one_minute", None),
                      ("network_rx_bytes", None), ("network_tx_bytes", None),
                      ("top_processes", "[ProcessSnapshot]")],
    "HistoryData": [("interval_seconds", None), ("history_minutes", None), ("capacity", None),
                    ("sample_count", None), ("samples", "[HistorySample]")],
    "ProcessHistorySample": [("timestamp", None), ("top_cpu", "[ProcessSnapshot]"),
                             ("top_memory", "[ProcessSnapshot]")],
    "ProcessHistoryData": [("interval_seconds", None), ("history_minutes", None),
                           ("samples", "[ProcessHistorySample]")],
    "SystemData": [("hostname", None), ("os", None), ("os_version", None), ("kernel", None),
                   ("architecture", None), ("timezone", None), ("uptime_seconds", None),
                   ("boot_time", None), ("virtualization?", None), ("manufacturer?", None),
                   ("model?", None), ("cpu_cores", None), ("total_memory_bytes", None),
                   ("temperature_celsius", None)],
    "StatusData": [("server_name", None), ("hostname", None), ("status", None),
                   ("uptime_seconds", None), ("os", None), ("kernel", None),
                   ("architecture", None), ("agent_version", None),
                   ("cpu_usage_percent", None), ("memory_usage_percent", None),
                   ("disk_usage_percent", None), ("load_average", "LoadAverage"),
                   ("internet_status", None), ("last_updated", None)],
    "DashboardStatus": [("server_name", None), ("hostname", None), ("status", None),
                        ("uptime_seconds", None), ("internet_status", None),
                        ("last_updated", None)],
    "DashboardCPU": [("usage_percent", None), ("cores", None), ("load_average", "LoadAverage")],
    "DashboardMemory": [("usage_percent", None), ("total_bytes", None), ("used_bytes", None)],
    "DashboardDisk": [("mount_point", None), ("usage_percent", None), ("total_bytes", None),
                      ("used_bytes", None)],
    "DashboardData": [("status", "DashboardStatus"), ("cpu", "DashboardCPU"),
                      ("memory", "DashboardMemory"), ("disk", "DashboardDisk"),
                      ("alerts_count", None), ("ports_with_issues", None),
                      ("top_cpu", "[ProcessTopEntry]"), ("top_memory", "[ProcessTopEntry]"),
                      ("recent_history", "[HistorySample]")],
    # The small string-keyed objects of the route table.
    "Disks": [("disks", "[DiskInfo]")],
    "DiskIO": [("disks", "[DiskIOInfo]")],
    "Connections": [("connections", "[ConnectionInfo]"), ("total", None)],
    "Ports": [("ports", "[PortInfo]")],
    "Services": [("services", "[ServiceInfo]"), ("total", None)],
    "Users": [("users", "[UserInfo]")],
}

ROUTES = [
    ("/v1/status", "StatusData"),
    ("/v1/cpu", "CPUData"),
    ("/v1/memory", "MemoryData"),
    ("/v1/disks", "Disks"),
    ("/v1/disk-io", "DiskIO"),
    ("/v1/network", "NetworkData"),
    ("/v1/network/connections", "Connections"),
    ("/v1/ping", "PingData"),
    ("/v1/dns", "DNSData"),
    ("/v1/processes", "ProcessesData"),
    ("/v1/processes/top", "ProcessesTopData"),
    ("/v1/ports", "Ports"),
    ("/v1/services", "Services"),
    ("/v1/users", "Users"),
    ("/v1/system", "SystemData"),
    ("/v1/alerts", "AlertsData"),
    ("/v1/history", "HistoryData"),
    ("/v1/history/processes", "ProcessHistoryData"),
    ("/v1/dashboard", "DashboardData"),
]


def check_record(value, record, where):
    """`value` (pairs from `ordered`) holds exactly the keys of `record`, in order, with
    only the "?" keys allowed to be missing; nested records are checked the same way."""
    assert isinstance(value, list) and all(isinstance(p, tuple) for p in value), where
    got = [k for k, _ in value]
    table = R[record]
    want = [k.rstrip("?") for k, _ in table if not k.endswith("?") or k.rstrip("?") in got]
    assert got == want, f"{where}: keys {got}, want {want}"
    for (key, nested), (_, v) in zip([(k.rstrip("?"), n) for k, n in table
                                      if k.rstrip("?") in got], value):
        if nested is None or v is None:
            continue
        if nested.startswith("["):
            for i, item in enumerate(v):
                check_record(item, nested[1:-1], f"{where}.{key}[{i}]")
        else:
            check_record(v, nested, f"{where}.{key}")


def value_of(pairs, key):
    for k, v in pairs:
        if k == key:
            return v
    raise KeyError(key)


def test_readiness_around_the_first_collection(agent_factory, tmp_path, fake_bin):
    agent, gate = gated_agent(agent_factory, tmp_path, fake_bin)

    r = agent.get("/v1/system")
    assert r.status_code == 503
    assert r.content == (b'{"error":"collecting","message":"Metrics are not ready yet",'
                         b'"success":false}\n')
    status = agent.get("/v1/status").json()["data"]
    assert status["status"] == "collecting"
    assert status["server_name"] == "e2e server"
    assert status["agent_version"] == ""
    assert status["last_updated"].endswith("Z")
    dash = agent.get("/v1/dashboard").json()["data"]
    assert dash["status"]["status"] == ""
    assert dash["recent_history"] is None
    cpu = agent.get("/v1/cpu").json()["data"]
    assert cpu["history"] == {"interval_seconds": 0, "samples": None}
    hist = agent.get("/v1/history").json()["data"]
    assert hist["sample_count"] == 0 and hist["samples"] == []

    gate.touch()
    agent.wait_ready()
    assert agent.get("/v1/system").status_code == 200
    status = agent.get("/v1/status").json()["data"]
    assert status["status"] == "online"
    assert status["agent_version"] == "1.0.0"


def test_history_capacity_and_growth(agent_factory):
    agent = agent_factory(history_minutes=30, collect_interval_seconds=1)
    agent.wait_ready()
    first = agent.get("/v1/history").json()["data"]
    assert first["capacity"] == 30 * 60 // 1
    assert first["interval_seconds"] == 1
    assert first["history_minutes"] == 30
    assert first["sample_count"] == len(first["samples"]) >= 1
    end = time.time() + 30
    while time.time() < end:
        later = agent.get("/v1/history").json()["data"]
        if later["sample_count"] > first["sample_count"]:
            break
        time.sleep(0.2)
    else:
        raise AssertionError("history did not grow")
    stamps = [s["timestamp"] for s in later["samples"]]
    assert stamps == sorted(stamps)  # oldest first
    procs = agent.get("/v1/history/processes").json()["data"]
    assert procs["interval_seconds"] == 1 and procs["history_minutes"] == 30
    assert len(procs["samples"]) >= 1


def test_no_alerts_answers_null_and_zero(agent_factory):
    agent = agent_factory(thresholds=QUIET_THRESHOLDS)
    agent.wait_ready()
    r = agent.get("/v1/alerts")
    assert r.status_code == 200
    assert r.content == b'{"data":{"alerts":null,"total":0},"success":true}\n'
    assert agent.get("/v1/dashboard").json()["data"]["alerts_count"] == 0


def test_every_route_has_exactly_its_record_keys(agent_factory):
    agent = agent_factory()
    agent.wait_ready()
    for path, record in ROUTES:
        r = agent.get(path)
        assert r.status_code == 200, (path, r.text)
        check_record(data_pairs(r), record, path)


def test_view_routes_keep_their_keys_before_readiness(agent_factory, tmp_path, fake_bin):
    views = {"/v1/status", "/v1/cpu", "/v1/memory", "/v1/history", "/v1/history/processes",
             "/v1/dashboard"}
    agent, gate = gated_agent(agent_factory, tmp_path, fake_bin)
    try:
        for path, record in ROUTES:
            r = agent.get(path)
            if path not in views:
                assert r.status_code == 503, (path, r.text)
                assert value_of(ordered(r), "error") == "collecting", path
                continue
            assert r.status_code == 200, (path, r.text)
            check_record(data_pairs(r), record, path)
    finally:
        gate.touch()
