"""/metrics: the API token alone opens it, promtool accepts the exposition, and a real
Prometheus (the Debian package's binary, on loopback) scrapes it with a bearer token file."""

import shutil
import subprocess
import time

import pytest
import requests

from conftest import API_TOKEN, APP_TOKEN


@pytest.fixture
def agent(shared_agent):
    """These tests only read from the agent, so they share one."""
    return shared_agent

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
UNAUTHORIZED = '{"success":false,"error":"unauthorized","message":"Invalid or missing token"}\n'


def scrape(agent, headers):
    return requests.get(agent.url("/metrics"), headers=headers, timeout=10)


CASES = [
    ("bearer token alone", {"Authorization": "Bearer " + API_TOKEN}, 200),
    ("agent header alone", {"X-Agent-Token": API_TOKEN}, 200),
    ("both tokens", {"Authorization": "Bearer " + API_TOKEN, "X-App-Token": APP_TOKEN}, 200),
    ("no token", {}, 401),
    ("app token alone", {"X-App-Token": APP_TOKEN}, 401),
    ("wrong bearer token", {"Authorization": "Bearer " + API_TOKEN[:-1] + "x"}, 401),
]


def test_metrics_ask_for_the_api_token_alone(agent):
    for name, headers, status in CASES:
        r = scrape(agent, headers)
        assert r.status_code == status, name
        if status == 401:
            assert r.text == UNAUTHORIZED, name
            assert r.headers["Content-Type"] == "application/json", name
        else:
            assert r.headers["Content-Type"] == CONTENT_TYPE, name
            assert 'tarnwick_build_info{version="1.0.0"} 1\n' in r.text, name


def test_exposition_passes_promtool(agent):
    agent.wait_ready()
    # Two collections, so the agent's own figures have been through a full cycle.
    end = time.time() + 20
    while True:
        body = scrape(agent, {"Authorization": "Bearer " + API_TOKEN}).text
        if 'tarnwick_collections_total{schedule="general"} 1\n' not in body or time.time() > end:
            break
        time.sleep(0.1)
    assert "tarnwick_memory_total_bytes " in body
    assert "tarnwick_filesystem_size_bytes{" in body
    checked = subprocess.run([shutil.which("promtool") or "promtool", "check", "metrics"],
                             input=body, capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr + "\n" + body


def test_a_real_prometheus_scrapes_the_agent(agent, prometheus):
    agent.wait_ready()
    want_total = agent.get("/v1/memory").json()["data"]["total_bytes"]
    memory = prometheus(agent.port).scraped_memory()
    assert float(memory[0]["value"][1]) == want_total
    assert memory[0]["metric"]["instance"] == f"127.0.0.1:{agent.port}"
