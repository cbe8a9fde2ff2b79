"""The twenty routes on a running agent: envelope shape, member order of the wrapping
objects, and the counts that go with each list."""

import json
import os

import pytest

import conftest

ROUTES = [
    "/health", "/v1/status", "/v1/cpu", "/v1/memory", "/v1/disks", "/v1/disk-io",
    "/v1/network", "/v1/network/connections", "/v1/ping", "/v1/dns", "/v1/processes",
    "/v1/processes/top", "/v1/ports", "/v1/services", "/v1/users", "/v1/system", "/v1/alerts",
    "/v1/history", "/v1/history/processes", "/v1/dashboard",
]

# The members of `data` for each route, in the order they are written.
DATA_KEYS = {
    "/v1/status": ["server_name", "hostname", "status", "uptime_seconds", "os", "kernel",
                   "architecture", "agent_version", "cpu_usage_percent",
                   "memory_usage_percent", "disk_usage_percent", "load_average",
                   "internet_status", "last_updated"],
    "/v1/disks": ["disks"],
    "/v1/disk-io": ["disks"],
    "/v1/network": ["primary_interface", "interfaces", "total_rx_bytes", "total_tx_bytes"],
    "/v1/network/connections": ["connections", "total"],
    "/v1/ping": ["internet_status", "targets"],
    "/v1/dns": ["configured_servers", "tests"],
    "/v1/processes": ["total", "processes"],
    "/v1/ports": ["ports"],
    "/v1/services": ["services", "total"],
    "/v1/users": ["users"],
    "/v1/alerts": ["alerts", "total"],
    "/v1/history": ["interval_seconds", "history_minutes", "capacity", "sample_count", "samples"],
    "/v1/history/processes": ["interval_seconds", "history_minutes", "samples"],
    "/v1/dashboard": ["status", "cpu", "memory", "disk", "alerts_count", "ports_with_issues",
                      "top_cpu", "top_memory", "recent_history"],
}


def ordered(text):
    """JSON with every object as a list of (key, value) pairs, so order can be checked."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


@pytest.fixture(scope="module")
def ready_answers(tmp_path_factory):
    """One answer per route from one agent, taken once it is ready."""
    # The module-wide fixture cannot use the function-scoped factory, so start it here.
    tmp = tmp_path_factory.mktemp("routes")
    fake = tmp / "fakebin"
    fake.mkdir()
    for name, text in (("systemctl", conftest.FAKE_SYSTEMCTL), ("who", conftest.FAKE_WHO)):
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    port = conftest.free_port()
    cfg = tmp / "config.json"
    cfg.write_text(json.dumps(conftest.base_config(port)))
    cfg.chmod(0o600)
    env = {k: v for k, v in os.environ.items() if k not in ("TARNWICK_PORT", "TARNWICK_APP_TOKEN")}
    env["PATH"] = f"{fake}:{env.get('PATH', '/usr/bin:/bin')}"
    proc, lines = conftest.start_process([conftest.BIN, "run", "--config", str(cfg)], env, tmp)
    agent = conftest.Agent(proc, port, cfg, lines)
    try:
        agent.wait_for_log("starting agent")
        agent.wait_ready()
        answers = {path: agent.get(path) for path in ROUTES}
        answers["/v1/users?x=1"] = agent.get("/v1/users?x=1")
        answers["/v1/status/"] = agent.get("/v1/status/")
        yield answers
    finally:
        agent.stop()


@pytest.mark.parametrize("path", ROUTES[1:])
def test_every_route_answers_the_envelope(ready_answers, path):
    r = ready_answers[path]
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.headers["ETag"]
    assert r.headers["Vary"] == "Accept-Encoding"
    assert r.headers["X-Agent-Version"] == "1.0.0"
    assert r.text.endswith("}\n") and not r.text.endswith("\n\n")
    body = ordered(r.text)
    assert [k for k, _ in body] == ["data", "success"]
    assert body[1][1] is True
    data = body[0][1]
    if path in DATA_KEYS:
        assert [k for k, _ in data] == DATA_KEYS[path]


def test_lists_and_their_counts(ready_answers):
    def data(path):
        return ready_answers[path].json()["data"]

    services = data("/v1/services")
    assert services["total"] == len(services["services"] or [])
    assert services["services"][0]["name"] == "ssh.service"

    alerts = data("/v1/alerts")
    assert alerts["total"] == len(alerts["alerts"] or [])
    if alerts["total"] == 0:
        assert alerts["alerts"] is None

    connections = data("/v1/network/connections")
    assert isinstance(connections["total"], int)

    top = ordered(ready_answers["/v1/processes/top"].text)[0][1]
    assert [k for k, _ in top][:2] == ["top_cpu", "top_memory"]

    assert data("/v1/status")["status"] == "online"
    assert data("/v1/status")["server_name"] == "e2e server"
    assert "users" in data("/v1/users")


def test_query_strings_are_ignored_and_trailing_slashes_are_unknown(ready_answers):
    assert ready_answers["/v1/users?x=1"].content == ready_answers["/v1/users"].content
    r = ready_answers["/v1/status/"]
    assert r.status_code == 404
    assert r.content == b"404 page not found\n"


def test_health_is_not_an_envelope(ready_answers):
    body = ordered(ready_answers["/health"].text)
    assert [k for k, _ in body] == ["success", "service", "status", "version", "timestamp"]
