"""The browser page in a real headless Chromium: sign-in, figures against the API, wrong
tokens, a new collection, and host text that carries markup. The browser reaches the
agent on 127.0.0.1 only: every other host name fails to resolve and background traffic
is off."""

import base64
import hashlib
import os
import shutil
import subprocess
import time
from decimal import ROUND_HALF_UP, Decimal

import pytest
import requests
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import API_TOKEN, APP_TOKEN, BIN, auth_headers, free_port

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
REJECTED = ("The agent did not accept these tokens. Check the API token (tarnwick token show) "
            "and the app token, then sign in again.")
# Generous bounds for a loaded machine; the conditions are what the tests wait on.
WAIT = 30

# Markup that runs script when a page inserts it as HTML.
PROCESS_MARKUP = "<img src=x onerror=window.__xss=1>"
SERVICE_MARKUP = "<script>window.__xss=2</script><b class=injected>bold</b><img src=x onerror=window.__xss=3>"


@pytest.fixture
def browser(tmp_path):
    yield from start_browser(tmp_path)


def start_browser(tmp_path, extra=()):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                "--no-first-run", "--no-pings", "--no-proxy-server",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                f"--user-data-dir={tmp_path / 'chromium-profile'}", "--window-size=1400,1600",
                *extra):
        opts.add_argument(arg)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, log_path=str(tmp_path / "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(WAIT)
    yield driver
    driver.quit()


def sign_in(driver, agent, api=API_TOKEN, app=APP_TOKEN, base=None):
    driver.get((base or agent.url("")) + "/")
    driver.find_element(By.ID, "api-token").send_keys(api)
    driver.find_element(By.ID, "app-token").send_keys(app)
    driver.find_element(By.ID, "signin-button").click()


def refreshes(driver):
    return int(driver.find_element(By.ID, "dashboard").get_attribute("data-refreshes") or 0)


def wait_filled(driver, at_least=1):
    WebDriverWait(driver, WAIT).until(lambda d: refreshes(d) >= at_least)


# What the page shows, read in one go so that it comes from one moment.
READ_PAGE = """
const fields = {};
for (const el of document.querySelectorAll('[data-field]')) {
  fields[el.dataset.field] = el.textContent;
}
const tables = {};
for (const t of document.querySelectorAll('main table')) {
  tables[t.id] = [...t.tBodies[0].rows].map((r) => [...r.cells].map((c) => {
    const sub = c.querySelector('.sub');
    return sub ? [c.firstChild.textContent, sub.textContent] : c.textContent;
  }));
}
return {fields, tables, refreshes: document.getElementById('dashboard').dataset.refreshes};
"""


def read_page(driver):
    return driver.execute_script(READ_PAGE)


def api(agent, path):
    r = agent.get(path)
    assert r.status_code == 200, (path, r.status_code, r.text)
    return r.json()["data"]


# The page's number forms, as JavaScript's toFixed writes them (halves away from zero on
# the exact binary value).
def fixed(v, places):
    q = Decimal(1).scaleb(-places)
    return str(Decimal(float(v or 0)).quantize(q, rounding=ROUND_HALF_UP))


def percent(v):
    return fixed(v, 1) + " %"


def size(v):
    n = float(v or 0)
    if n < 1024:
        return f"{int(n)} B"
    units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    u = 0
    while n >= 1024 and u < len(units) - 1:
        n /= 1024
        u += 1
    return f"{fixed(n, 1)} {units[u]}"


def duration(s):
    s = int(s)
    d, h, m = s // 86400, s % 86400 // 3600, s % 3600 // 60
    if d:
        return f"{d}d {h}h {m}m"
    if h:
        return f"{h}h {m}m"
    return f"{m}m {s % 60}s"


def expected_page(answers):
    """What the page must show for these API answers."""
    st, mem, dash = answers["status"], answers["memory"], answers["dashboard"]
    commands = {p["pid"]: p["command"] for p in answers["processes"]["processes"] or []}
    top = answers["top"]

    def name(p):
        # The command line shows under the name for the processes the detailed list holds.
        command = commands.get(p["pid"], "")
        return [p["name"], command] if command else p["name"]

    def proc(p):
        return [str(p["pid"]), name(p), p["user"], percent(p["cpu_percent"]),
                percent(p["memory_percent"])]

    services = answers["services"]["services"] or []
    services = ([s for s in services if s["status"] == "failed"]
                + [s for s in services if s["status"] != "failed"])
    fields = {
        "server_name": st["server_name"],
        "hostname": st["hostname"],
        "status": st["status"],
        "uptime": duration(st["uptime_seconds"]),
        "os": st["os"],
        "kernel": st["kernel"],
        "cpu": percent(st["cpu_usage_percent"]),
        "cores": f"{dash['cpu']['cores']} cores",
        "memory": percent(mem["usage_percent"]),
        "memory_bytes": f"{size(mem['used_bytes'])} of {size(mem['total_bytes'])}",
        "swap": percent(mem["swap_usage_percent"]),
        "swap_bytes": f"{size(mem['swap_used_bytes'])} of {size(mem['swap_total_bytes'])}",
        "disk": percent(st["disk_usage_percent"]),
        "disk_mount": dash["disk"]["mount_point"],
        "disk_bytes": f"{size(dash['disk']['used_bytes'])} of {size(dash['disk']['total_bytes'])}",
        "load1": fixed(st["load_average"]["one_minute"], 2),
        "load5": fixed(st["load_average"]["five_minutes"], 2),
        "load15": fixed(st["load_average"]["fifteen_minutes"], 2),
        "internet_status": answers["ping"]["internet_status"],
        "agent_version": "tarnwick " + st["agent_version"],
    }
    tables = {
        "top-cpu": [proc(p) for p in top["top_cpu"] or []],
        "top-memory": [proc(p) for p in top["top_memory"] or []],
        "top-io": [[str(p["pid"]), name(p), p["user"],
                    size(p["read_bytes"]), size(p["write_bytes"])]
                   for p in top.get("top_io") or []],
        "disks": [[d["mount_point"], d["device"], d["filesystem"], size(d["used_bytes"]),
                   size(d["total_bytes"]), percent(d["usage_percent"])]
                  for d in answers["disks"]["disks"] or []],
        "services": [[s["name"], s["status"], "yes" if s["enabled"] else "no", s["description"]]
                     for s in services],
        "ping": [[t["name"], t["host"], t["status"], fixed(t["latency_ms"], 2) + " ms",
                  percent(t["packet_loss_percent"])]
                 for t in answers["ping"]["targets"] or []],
        "ports": [[p["name"], f"{p['port']}/{p['protocol']}", p["status"],
                   "" if p["process_name"] is None else f"{p['process_name']} ({p['pid']})"]
                  for p in answers["ports"]["ports"] or []],
    }
    return fields, tables


ROUTES = {"status": "/v1/status", "memory": "/v1/memory", "dashboard": "/v1/dashboard",
          "top": "/v1/processes/top", "processes": "/v1/processes", "disks": "/v1/disks",
          "services": "/v1/services", "ping": "/v1/ping", "ports": "/v1/ports",
          "alerts": "/v1/alerts"}


def api_answers(agent):
    return {k: api(agent, p) for k, p in ROUTES.items()}


def rows(table):
    """Table rows without the one-cell placeholder row of an empty table."""
    return [r for r in table if len(r) > 1]


def assert_page_matches(page, answers):
    fields, tables = expected_page(answers)
    for k, want in fields.items():
        assert page["fields"][k] == want, k
    for k, want in tables.items():
        assert rows(page["tables"][k]) == want, k


def frozen_agent(agent_factory, **overrides):
    # One general collection and no later one: the API answers the same all along.
    agent = agent_factory(collect_interval_seconds=3600, ping_interval_seconds=3600,
                          port_check_interval_seconds=3600, **overrides)
    agent.wait_ready()
    return agent


@pytest.mark.parametrize("demo", [False, True], ids=["plain", "demonstration"])
def test_signed_in_page_shows_what_the_api_answers(agent_factory, browser, demo):
    agent = frozen_agent(agent_factory, demonstration=demo)
    before = api_answers(agent)
    sign_in(browser, agent)
    wait_filled(browser)
    page = read_page(browser)
    after = api_answers(agent)
    assert before == after, "the agent collected again while the page was read"

    assert_page_matches(page, after)
    assert page["fields"]["hostname"] == ("demo-host" if demo else after["status"]["hostname"])
    assert rows(page["tables"]["top-cpu"]), "no process rows"
    assert rows(page["tables"]["disks"]), "no file-system rows"
    # The tokens live in this tab's session storage only.
    storage = browser.execute_script(
        "return [sessionStorage.getItem('tarnwick.apiToken'),"
        " sessionStorage.getItem('tarnwick.appToken'), localStorage.length, document.cookie]")
    assert storage == [API_TOKEN, APP_TOKEN, 0, ""]
    # Nothing was fetched from anywhere but the agent, and nothing went wrong on the way.
    resources = browser.execute_script(
        "return performance.getEntriesByType('resource').map((e) => e.name)")
    assert resources and all(u.startswith(agent.url("/")) for u in resources), resources
    assert not [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


@pytest.mark.parametrize("api_token,app_token", [
    ("x" * 40, APP_TOKEN),
    (API_TOKEN, "0000000000"),
    (API_TOKEN + "1", APP_TOKEN),
], ids=["wrong api token", "wrong app token", "longer api token"])
def test_wrong_tokens_show_the_message(agent_factory, browser, api_token, app_token):
    agent = frozen_agent(agent_factory)
    sign_in(browser, agent, api_token, app_token)
    message = browser.find_element(By.ID, "signin-message")
    WebDriverWait(browser, WAIT).until(lambda d: message.text != "")
    assert message.text == REJECTED
    assert browser.find_element(By.ID, "signin").is_displayed()
    assert not browser.find_element(By.ID, "dashboard").is_displayed()
    kept = browser.execute_script(
        "return [sessionStorage.length, localStorage.length, document.cookie]")
    assert kept == [0, 0, ""]

    # The right tokens afterwards fill the page.
    sign_in(browser, agent)
    wait_filled(browser)
    assert browser.find_element(By.ID, "signin-message").text == ""


def test_page_keeps_up_with_new_collections(agent_factory, browser):
    port = free_port()
    # The agent's own port is the monitored one, so it is seen open.
    agent = agent_factory(port=port, collect_interval_seconds=1, ping_interval_seconds=1,
                          port_check_interval_seconds=1,
                          monitored_ports=[{"name": "agent", "port": port, "protocol": "tcp",
                                            "enabled": True}])
    agent.wait_ready()
    sign_in(browser, agent)
    wait_filled(browser)
    first = read_page(browser)

    # Three more refreshes, each after a collection of its own, and the ping and port
    # results in.
    def caught_up(d):
        page = read_page(d)
        return (int(page["refreshes"]) >= int(first["refreshes"]) + 3
                and rows(page["tables"]["ping"]) and rows(page["tables"]["ports"]))

    WebDriverWait(browser, WAIT).until(caught_up)
    later = read_page(browser)
    assert later["fields"]["last_updated"] != first["fields"]["last_updated"]
    assert not browser.find_element(By.ID, "notice").is_displayed()
    assert browser.find_element(By.ID, "dashboard").is_displayed()
    assert later["fields"]["server_name"] == "e2e server"

    ping = api(agent, "/v1/ping")
    assert [r[:3] for r in rows(later["tables"]["ping"])] == [
        [t["name"], t["host"], t["status"]] for t in ping["targets"]]
    assert [r[:3] for r in rows(later["tables"]["ping"])] == [["loopback", "127.0.0.1", "online"]]
    assert [r[:3] for r in rows(later["tables"]["ports"])] == [["agent", f"{port}/tcp", "open"]]


# Timers the page sets are recorded and never fire, so only the page's own reaction to
# being shown can start a refresh.
FAKE_TIMERS = """
  window.__timers = new Map();
  let next = 1000000;
  window.setTimeout = (fn, ms) => { next++; window.__timers.set(next, ms); return next; };
  window.clearTimeout = (id) => { window.__timers.delete(id); };
"""
SET_HIDDEN = """
  const hidden = arguments[0];
  Object.defineProperty(document, 'hidden', {configurable: true, get: () => hidden});
  document.dispatchEvent(new Event('visibilitychange'));
"""


def test_page_refreshes_at_the_interval_and_pauses_while_hidden(agent_factory, browser):
    agent = agent_factory(collect_interval_seconds=2)
    agent.wait_ready()
    sign_in(browser, agent)
    wait_filled(browser)
    browser.execute_script(FAKE_TIMERS)
    # The real timer set before fires once more; its refresh schedules the next on the fake.
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return [...window.__timers.values()]") == [2000])
    count = refreshes(browser)

    browser.execute_script(SET_HIDDEN, True)
    assert browser.execute_script("return window.__timers.size") == 0

    browser.execute_script(SET_HIDDEN, False)
    WebDriverWait(browser, WAIT).until(lambda d: refreshes(d) == count + 1)
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return [...window.__timers.values()]") == [2000])


def write_stand_ins(tmp_path):
    """A systemctl with a failed unit and a unit whose description is markup, a silent who,
    and a program whose name and command line are markup."""
    d = tmp_path / "markup-bin"
    d.mkdir()
    systemctl = f"""#!/bin/sh
case "$1" in
  list-units)
    echo "plain.service loaded active running Plain unit"
    echo "markup.service loaded active running Markup unit"
    echo "broken.service loaded failed failed Broken unit" ;;
  show)
    for u in "$@"; do
      case "$u" in
        plain.service) d="Plain unit" ;;
        markup.service) d='{SERVICE_MARKUP}' ;;
        broken.service) d="Broken unit" ;;
        *) continue ;;
      esac
      printf 'Id=%s\\nDescription=%s\\nUnitFileState=enabled\\n\\n' "$u" "$d"
    done ;;
  *) exit 0 ;;
esac
"""
    (d / "systemctl").write_text(systemctl)
    (d / "who").write_text("#!/bin/sh\nexit 0\n")
    for name in ("systemctl", "who"):
        (d / name).chmod(0o755)
    progs = tmp_path / "progs"
    progs.mkdir()
    marked = progs / PROCESS_MARKUP
    os.symlink(shutil.which("sleep"), marked)
    return d, marked


def namespaces_allowed():
    try:
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True, timeout=10)
        return r.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.skipif(not namespaces_allowed(),
                    reason="PID namespaces are not permitted here (needs root and unshare)")
def test_host_markup_stays_text(agent_factory, browser, tmp_path):
    stand_ins, marked = write_stand_ins(tmp_path)
    cfg = tmp_path / "config.json"
    # A PID namespace of its own: the agent sees only itself and the marked process, so the
    # marked process is surely among the top and listed processes.
    script = f'"{marked}" 600 & exec "$0" run --config "$1"'
    agent = agent_factory(
        collect_interval_seconds=3600, ping_interval_seconds=3600,
        port_check_interval_seconds=3600,
        env={"PATH": f"{stand_ins}:/usr/bin:/bin"},
        wrap=["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
              "/bin/bash", "-c", script, BIN, str(cfg)])
    agent.wait_ready()
    answers = api_answers(agent)
    procs = answers["processes"]["processes"]
    marked_proc = [p for p in procs if p["name"] == PROCESS_MARKUP]
    assert len(marked_proc) == 1, procs
    assert marked_proc[0]["command"] == f"{marked} 600"

    sign_in(browser, agent)
    wait_filled(browser)
    page = read_page(browser)
    assert before_and_after_equal(agent, answers)
    assert_page_matches(page, answers)

    names = [r[1] for r in rows(page["tables"]["top-cpu"])]
    assert [PROCESS_MARKUP, f"{marked} 600"] in names
    services = rows(page["tables"]["services"])
    assert services[0][:2] == ["broken.service", "failed"]
    assert ["markup.service", "active", "yes", SERVICE_MARKUP] in services

    injected = browser.execute_script("""
      return [window.__xss === undefined,
              document.querySelectorAll('img[src="x"], b.injected').length,
              [...document.scripts].filter((s) => !s.src).length]""")
    assert injected == [True, 0, 0]
    logs = browser.get_log("browser")
    assert not [e for e in logs if "Content Security Policy" in e["message"]
                or "Refused to" in e["message"]], logs
    assert not [e for e in logs if e["level"] == "SEVERE"], logs


def before_and_after_equal(agent, answers):
    return api_answers(agent) == answers


def self_signed(tmp_path):
    """A P-256 pair for 127.0.0.1 and the base64 SHA-256 of its public key, by which the
    browser is told to trust it (and nothing else)."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    pub = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"],
                         check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         check=True, capture_output=True, timeout=30).stdout
    return cert, key, base64.b64encode(hashlib.sha256(der).digest()).decode()


def test_page_works_over_https(agent_factory, tmp_path):
    cert, key, spki = self_signed(tmp_path)
    agent = frozen_agent_tls(agent_factory, cert, key)
    base = f"https://127.0.0.1:{agent.port}"
    gen = start_browser(tmp_path, [f"--ignore-certificate-errors-spki-list={spki}"])
    driver = next(gen)
    try:
        sign_in(driver, agent, base=base)
        wait_filled(driver)
        page = read_page(driver)
        status = requests.get(base + "/v1/status", headers=auth_headers(), verify=str(cert),
                              timeout=15).json()["data"]
        assert page["fields"]["hostname"] == status["hostname"]
        assert page["fields"]["uptime"] == duration(status["uptime_seconds"])
        assert driver.execute_script("return location.protocol") == "https:"
    finally:
        gen.close()


def frozen_agent_tls(agent_factory, cert, key):
    agent = agent_factory(collect_interval_seconds=3600, ping_interval_seconds=3600,
                          port_check_interval_seconds=3600, tls_cert_file=str(cert),
                          tls_key_file=str(key))
    url = f"https://127.0.0.1:{agent.port}/v1/system"
    end = time.time() + WAIT
    while time.time() < end:
        r = requests.get(url, headers=auth_headers(), verify=str(cert), timeout=15)
        if r.status_code == 200:
            return agent
        time.sleep(0.2)
    raise AssertionError("agent never became ready")
