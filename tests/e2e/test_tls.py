"""HTTPS: the certificate commands, install --tls, and start-up refusals of a TLS pair
that cannot be used."""

import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import time

import pytest
import requests

from conftest import API_TOKEN, BIN, auth_headers, base_config, free_port, run_cli
from test_admin import (UNIT_TEXT, Namespace, Step, levels_and_messages,  # noqa: F401
                        needs_namespace, ns)

FINGERPRINT_RE = re.compile(r"^([0-9A-F]{2}:){31}[0-9A-F]{2}$")


def openssl_fingerprint(cert_path):
    r = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                        str(cert_path)], capture_output=True, text=True, timeout=30, check=True)
    # "sha256 Fingerprint=AB:CD:..." (the prefix's case differs between OpenSSL versions)
    return r.stdout.strip().split("=", 1)[1]


def openssl_text(cert_path):
    return subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(cert_path)],
                          capture_output=True, text=True, timeout=30, check=True).stdout


def generate(cfg_path, env=None):
    r = run_cli(["tls", "generate", "--config", str(cfg_path)], env=env)
    assert r.returncode == 0, r.stderr
    return r


def write_cfg(path, **overrides):
    cfg = base_config(free_port(), **overrides)
    path.write_text(json.dumps(cfg))
    path.chmod(0o600)
    return path


# ---- tls generate / fingerprint --------------------------------------------------------

def test_generate_writes_a_pinnable_pair_and_sets_the_keys(tmp_path):
    cfg = write_cfg(tmp_path / "config.json")
    ns = Namespace(tmp_path)  # for its fake systemctl
    env = {"PATH": f"{ns.fakebin}:/usr/bin:/bin", "SYSTEMCTL_LOG": str(ns.calls_file)}
    r = generate(cfg, env)
    tls_dir = tmp_path / "tls"
    cert, key = tls_dir / "cert.pem", tls_dir / "key.pem"
    lines = r.stdout.split("\n")
    assert lines == [f"TLS certificate written to {cert}", "SHA-256 fingerprint:",
                     openssl_fingerprint(cert), ""]
    assert FINGERPRINT_RE.match(lines[2])
    assert stat.S_IMODE(tls_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    saved = json.loads(cfg.read_text())
    assert saved["tls_cert_file"] == str(cert) and saved["tls_key_file"] == str(key)
    assert list(saved)[-2:] == ["tls_cert_file", "tls_key_file"]
    assert saved["token"] == API_TOKEN
    assert ns.calls() == ["restart -- tarnwick.service"]

    text = openssl_text(cert)
    assert "ASN1 OID: prime256v1" in text
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text
    assert "CA:FALSE" in text
    dates = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(9 * 366 * 86400),
                            "-in", str(cert)], capture_output=True, timeout=30)
    assert dates.returncode == 0, "valid for about ten years"

    fp = run_cli(["tls", "fingerprint", "--config", str(cfg)])
    assert (fp.returncode, fp.stdout, fp.stderr) == (0, lines[2] + "\n", "")

    # Generating again makes a new pair.
    again = generate(cfg, env)
    assert again.stdout.split("\n")[2] != lines[2]
    assert again.stdout.split("\n")[2] == openssl_fingerprint(cert)


def test_tls_command_errors(tmp_path):
    plain = write_cfg(tmp_path / "plain.json")
    missing = tmp_path / "missing.json"
    gone = write_cfg(tmp_path / "gone.json", tls_cert_file=str(tmp_path / "none.pem"),
                     tls_key_file=str(tmp_path / "none-key.pem"))
    cases = [
        ("no word", [], 1, "", "usage: tarnwick tls <generate|fingerprint> [--config path]\n"),
        ("wrong word", ["show", "--config", str(plain)], 1, "",
         "usage: tarnwick tls <generate|fingerprint>\n"),
        ("missing config", ["fingerprint", "--config", str(missing)], 1, "",
         f"config not found at {missing}; run install first\n"),
        ("not configured", ["fingerprint", "--config", str(plain)], 1, "",
         "TLS is not configured (set tls_cert_file and tls_key_file, or run: tarnwick tls "
         "generate)\n"),
        ("unreadable certificate", ["fingerprint", "--config", str(gone)], 1, "",
         f"could not read certificate: reading TLS certificate {tmp_path / 'none.pem'}: "
         "no such file or directory\n"),
    ]
    for name, args, rc, out, err in cases:
        r = run_cli(["tls"] + args)
        assert (r.returncode, r.stdout, r.stderr) == (rc, out, err), name
    bad = run_cli(["tls", "fingerprint", "--port", "1"])
    assert bad.returncode == 2 and bad.stderr.startswith("flag provided but not defined: -port\n")


# ---- start-up refusals -----------------------------------------------------------------

def test_unusable_pairs_stop_the_start(tmp_path, fake_bin):
    donor = write_cfg(tmp_path / "donor.json")
    generate(donor)
    cert, key = tmp_path / "tls" / "cert.pem", tmp_path / "tls" / "key.pem"
    other_dir = tmp_path / "other"
    other_dir.mkdir()
    other = write_cfg(other_dir / "config.json")
    generate(other)
    other_key = other_dir / "tls" / "key.pem"
    cases = [
        ("mismatched key", {"tls_cert_file": str(cert), "tls_key_file": str(other_key)},
         f'"TLS key {other_key} does not match certificate {cert}"'),
        ("certificate only", {"tls_cert_file": str(cert)},
         '"tls_cert_file is set but tls_key_file is not"'),
        ("key only", {"tls_key_file": str(key)}, '"tls_key_file is set but tls_cert_file is not"'),
        ("missing key file", {"tls_cert_file": str(cert), "tls_key_file": str(tmp_path / "x")},
         f'"reading TLS key {tmp_path / "x"}: no such file or directory"'),
    ]
    for name, keys, error in cases:
        cfg = write_cfg(tmp_path / f"{name}.json", **keys)
        r = subprocess.run([BIN, "run", "--config", str(cfg)], capture_output=True, text=True,
                           timeout=30, env={"PATH": f"{fake_bin}:/usr/bin:/bin"})
        assert r.returncode == 1, name
        lines = r.stdout.splitlines()
        assert len(lines) == 1, (name, r.stdout)
        assert re.match(r'^time=\S+ level=ERROR msg="could not load configuration" error=',
                        lines[0]), lines[0]
        assert lines[0].endswith("error=" + error), (name, lines[0])


# ---- install --tls ---------------------------------------------------------------------

def https_summary(stdout, token, port=9091):
    lines = stdout.split("\n")
    assert lines[-1] == ""
    s = lines[-16:-1]
    assert s[:4] == ["", "Tarnwick installed successfully.", "", "API URL:"]
    m = re.fullmatch(rf"https://(SERVER_IP|[0-9a-fA-F.:]+):{port}", s[4])
    assert m, s[4]
    assert s[5:8] == ["", "Health:", f"https://{m.group(1)}:{port}/health"]
    assert s[8:10] == ["", "Certificate SHA-256 fingerprint (pin it in the app):"]
    assert s[11:] == ["", "Server Token (register in Android app):", token, ""]
    return s[10]


@needs_namespace
def test_install_tls_creates_the_pair_and_prints_its_fingerprint(ns):
    first, second, plain = ns.run(Step(["install", "--tls"]),
                                  Step(["install", "--tls"], binary="/usr/local/bin/tarnwick"),
                                  Step(["install"], binary="/usr/local/bin/tarnwick"))
    assert first.rc == 0, first.stdout + first.stderr
    assert levels_and_messages(first) == []
    cfg = first.config()
    assert cfg["tls_cert_file"] == "/etc/tarnwick/tls/cert.pem"
    assert cfg["tls_key_file"] == "/etc/tarnwick/tls/key.pem"
    assert first.mode("etc_tarnwick/tls") == 0o700
    assert first.mode("etc_tarnwick/tls/key.pem") == 0o600
    cert = first.state / "etc_tarnwick" / "tls" / "cert.pem"
    fp = https_summary(first.stdout, cfg["token"])
    assert fp == openssl_fingerprint(cert)
    # Installing again keeps the working pair, with or without the flag.
    for r in (second, plain):
        assert r.rc == 0, r.stdout + r.stderr
        assert https_summary(r.stdout, cfg["token"]) == fp
        assert r.config() == cfg
# What the service does with the unit's ExecStart, started from "/": waits for HTTPS on the
# configured port with the stored certificate pinned, prints the answer, then stops it.
SERVICE_START = r"""
cfg="$1"; port="$2"
line=$(sed -n 's/^ExecStart=//p' /etc/systemd/system/tarnwick.service)
cd /
$line >/tmp/service.log 2>&1 &
pid=$!
/usr/bin/python3 - "$cfg" "$port" <<'PY'
import json, socket, ssl, sys, time
cfg = json.load(open(sys.argv[1]))
print("stored:", cfg["tls_cert_file"], cfg["tls_key_file"])
ctx = ssl.create_default_context(cafile=cfg["tls_cert_file"])
end = time.monotonic() + 20
while True:
    try:
        with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                print("answer:", s.recv(100).split(b"\r\n")[0].decode())
                break
    except OSError:
        if time.monotonic() > end:
            print("answer: none")
            break
        time.sleep(0.1)
PY
kill "$pid"; wait "$pid"
echo "service log:"; cat /tmp/service.log
"""


@needs_namespace
def test_install_tls_with_a_relative_config_serves_from_the_root(ns, tmp_path):
    port = free_port()
    seed = tmp_path / "seed.json"
    seed.write_text(json.dumps(base_config(port)))
    # /srv gets a throw-away tmpfs of its own inside the namespace; the installer runs in it.
    srv = (f"mount -t tmpfs -o mode=0755 tmpfs /srv || exit 1; mkdir -p /srv/sub; "
           f"cp {seed} /srv/sub/my.json; chmod 600 /srv/sub/my.json; cd /srv")
    install, service = ns.run(
        Step(["install", "--tls", "--config", "sub/my.json"], setup=srv),
        Step(["-c", SERVICE_START, "sh", "/srv/sub/my.json", str(port)], binary="/bin/sh"))
    assert install.rc == 0, install.stdout + install.stderr
    assert (install.state / "unit").read_text() == UNIT_TEXT.replace(
        "ExecStart=/usr/local/bin/tarnwick run\n",
        "ExecStart=/usr/local/bin/tarnwick run --config /srv/sub/my.json\n")
    assert service.rc == 0, service.stdout + service.stderr
    assert "answer: HTTP/1.1 200 OK" in service.stdout, service.stdout
    assert "could not load configuration" not in service.stdout
    assert "stored: /srv/sub/tls/cert.pem /srv/sub/tls/key.pem" in service.stdout, service.stdout
    assert FINGERPRINT_RE.match(https_summary(install.stdout, API_TOKEN, port))


def test_tls_generate_stores_absolute_paths(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    cfg = write_cfg(sub / "my.json")
    r = run_cli(["tls", "generate", "--config", "sub/my.json"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    stored = json.loads(cfg.read_text())
    assert stored["tls_cert_file"] == str(sub / "tls" / "cert.pem")
    assert stored["tls_key_file"] == str(sub / "tls" / "key.pem")
    assert r.stdout.startswith(f"TLS certificate written to {sub / 'tls' / 'cert.pem'}\n")


@pytest.mark.parametrize("kind", ["link to another directory", "directory owned by another user"])
def test_tls_generate_refuses_a_planted_directory(tmp_path, kind):
    cfg = write_cfg(tmp_path / "config.json")
    before = cfg.read_bytes()
    target = tmp_path / "elsewhere"
    target.mkdir(mode=0o755)
    target.chmod(0o755)
    (target / "cert.pem").write_text("theirs")
    if kind.startswith("link"):
        (tmp_path / "tls").symlink_to(target)
        want = f"refusing {tmp_path / 'tls'}: it is a symbolic link"
        watched = target
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a directory away needs root")
        (tmp_path / "tls").mkdir(mode=0o755)
        (tmp_path / "tls").chmod(0o755)
        os.chown(tmp_path / "tls", 4242, 4242)
        want = f"refusing {tmp_path / 'tls'}: owned by uid 4242, not by uid {os.geteuid()}"
        watched = tmp_path / "tls"
    r = run_cli(["tls", "generate", "--config", str(cfg)])
    assert r.returncode == 1
    assert r.stderr == f"could not create TLS certificate: {want}\n"
    assert stat.S_IMODE(watched.stat().st_mode) == 0o755
    assert not (watched / "key.pem").exists()
    assert (target / "cert.pem").read_text() == "theirs"
    assert cfg.read_bytes() == before


# ---- serving over TLS ------------------------------------------------------------------


class TlsAgent:
    def __init__(self, agent, cert):
        self.agent = agent
        self.cert = cert

    def url(self, path):
        return f"https://127.0.0.1:{self.agent.port}{path}"

    def get(self, path, auth=True, verify=None, **kw):
        headers = auth_headers() if auth else {}
        return requests.get(self.url(path), headers=headers, timeout=15,
                            verify=str(self.cert) if verify is None else verify, **kw)


@pytest.fixture
def tls_agent(agent_factory, tmp_path):
    port = free_port()
    cfg = write_cfg(tmp_path / "config.json", listen_port=port)
    generate(cfg)
    agent = agent_factory(write_config=False, port=port)
    tls = TlsAgent(agent, tmp_path / "tls" / "cert.pem")
    # "starting agent" comes just before the socket listens.
    end = time.monotonic() + 10
    while True:
        try:
            tls.get("/health", auth=False)
            return tls
        except requests.exceptions.ConnectionError:
            assert time.monotonic() < end, "the agent never listened"
            time.sleep(0.05)


def served_fingerprint(port):
    pem = ssl.get_server_certificate(("127.0.0.1", port), timeout=10)
    digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def error_lines(agent):
    return [l for l in agent.drain() if "level=ERROR" in l]


def test_routes_answer_over_https_to_a_client_that_pins_the_certificate(tls_agent):
    r = tls_agent.get("/health", auth=False)
    assert r.status_code == 200 and r.json()["status"] == "online"
    r = tls_agent.get("/v1/status")
    assert r.status_code == 200 and r.json()["success"] is True
    assert r.headers["X-Agent-Version"] == "1.0.0"
    r = tls_agent.get("/v1/status", auth=False)
    assert r.status_code == 401
    assert r.content == b'{"success":false,"error":"unauthorized","message":"Invalid or missing token"}\n'
    # Several requests on one kept-alive TLS connection.
    with requests.Session() as s:
        for _ in range(3):
            assert s.get(tls_agent.url("/health"), verify=str(tls_agent.cert),
                         timeout=15).status_code == 200
    # One start, on the configured address, and nothing went wrong while serving.
    started = [l for l in tls_agent.agent.drain() if 'msg="starting agent"' in l]
    assert len(started) == 1, started
    assert started[0].endswith(
        f' level=INFO msg="starting agent" addr=127.0.0.1:{tls_agent.agent.port}'), started
    assert error_lines(tls_agent.agent) == []


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.0/1.1 offered on purpose
def test_clients_that_do_not_trust_it_or_offer_old_versions_fail_quietly(tls_agent, tmp_path):
    with pytest.raises(requests.exceptions.SSLError):
        tls_agent.get("/health", auth=False, verify=True)  # the system's CAs
    other_dir = tmp_path / "stranger"
    other_dir.mkdir()
    generate(write_cfg(other_dir / "config.json"))
    with pytest.raises(requests.exceptions.SSLError):
        tls_agent.get("/health", auth=False, verify=str(other_dir / "tls" / "cert.pem"))

    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.check_hostname = False
    old.verify_mode = ssl.CERT_NONE
    old.set_ciphers("ALL:@SECLEVEL=0")
    old.minimum_version = ssl.TLSVersion.TLSv1
    old.maximum_version = ssl.TLSVersion.TLSv1_1
    with socket.create_connection(("127.0.0.1", tls_agent.agent.port), timeout=10) as raw:
        with pytest.raises(ssl.SSLError) as info:
            old.wrap_socket(raw).close()
    # The server answered with a protocol-version alert: the offer was sent and refused.
    assert "PROTOCOL_VERSION" in str(info.value) or "protocol version" in str(info.value), info.value

    assert tls_agent.get("/health", auth=False).status_code == 200
    assert error_lines(tls_agent.agent) == []


def test_plain_http_to_the_tls_port_gets_a_hint(tls_agent):
    with socket.create_connection(("127.0.0.1", tls_agent.agent.port), timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"\r\nConnection: close" in head
    assert body == b"Client sent an HTTP request to an HTTPS server.\n"
    r = requests.get(f"http://127.0.0.1:{tls_agent.agent.port}/health", timeout=10)
    assert r.status_code == 400 and "HTTPS" in r.text
    assert error_lines(tls_agent.agent) == []


def test_replaced_files_reach_new_connections_without_a_restart(tls_agent, tmp_path):
    port = tls_agent.agent.port
    cert, key = tls_agent.cert, tls_agent.cert.parent / "key.pem"
    assert served_fingerprint(port) == openssl_fingerprint(cert)
    renewed_dir = tmp_path / "renewed"
    renewed_dir.mkdir()
    generate(write_cfg(renewed_dir / "config.json"))
    new_fp = openssl_fingerprint(renewed_dir / "tls" / "cert.pem")

    # As an ACME client does: new files renamed over the old ones.
    for name, target in (("key.pem", key), ("cert.pem", cert)):
        shutil.copy(renewed_dir / "tls" / name, str(target) + ".new")
        os.replace(str(target) + ".new", target)
    end = time.monotonic() + 20
    while served_fingerprint(port) != new_fp:
        assert time.monotonic() < end, "the renewed certificate never reached new connections"
        time.sleep(0.5)
    tls_agent.agent.wait_for_log("TLS certificate reloaded")
    assert tls_agent.get("/v1/status").status_code == 200

    # A broken new pair (logged once, the last good pair kept) is the unit tests' case,
    # where the reloader's clock is injected instead of waited out.
    assert error_lines(tls_agent.agent) == []


@pytest.mark.parametrize("version,groups,ok", [
    ("-tls1_3", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", False),
    ("-tls1_2", "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", False),
    ("-tls1_3", "X25519", True),
    ("-tls1_3", "P-256", True),
    # In 1.2 the groups also name the curves the client can verify signatures on: the
    # certificate's P-256 must be among them.
    ("-tls1_2", "X25519:P-256", True),
    ("-tls1_2", "P-256", True),
])
def test_key_exchange_is_on_elliptic_curves_only(tls_agent, version, groups, ok):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_agent.agent.port}",
                        version, "-groups", groups, "-CAfile", str(tls_agent.cert),
                        "-verify_return_error", "-brief"],
                       input="", capture_output=True, text=True, timeout=30)
    assert (r.returncode == 0) == ok, r.stdout + r.stderr
    if ok:
        wanted = "X25519" if groups.startswith("X25519") else "prime256v1"
        assert re.search(rf"(Server Temp Key|Peer Temp Key|Negotiated TLS1.3 group): .*{wanted}",
                         r.stdout + r.stderr), r.stdout + r.stderr
    assert tls_agent.get("/health", auth=False).status_code == 200
    assert error_lines(tls_agent.agent) == []


def test_certificate_path_that_is_no_file_never_stalls_serving(tls_agent, tmp_path):
    port = tls_agent.agent.port
    cert = tls_agent.cert
    key = cert.parent / "key.pem"
    renewed_dir = tmp_path / "renewed"
    renewed_dir.mkdir()
    generate(write_cfg(renewed_dir / "config.json"))
    new_fp = openssl_fingerprint(renewed_dir / "tls" / "cert.pem")
    # The client checks nothing of the certificate, so it never reads the path under test
    # and takes whichever pair is served.
    anyone = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    anyone.check_hostname = False
    anyone.verify_mode = ssl.CERT_NONE

    def answers_quickly():
        # Each connection is new, so each may be the one that has the files looked at.
        with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
            with anyone.wrap_socket(raw) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                assert s.recv(12) == b"HTTP/1.1 200"

    def wait_for_warning(count, what):
        end = time.monotonic() + 30
        while True:
            warns = [l for l in tls_agent.agent.drain() if "could not reload TLS certificate" in l]
            if len(warns) >= count:
                return warns[count - 1]
            assert time.monotonic() < end, f"{what} was never reported"
            answers_quickly()
            time.sleep(0.2)

    fifo = tmp_path / "cert.fifo"
    os.mkfifo(fifo)
    os.replace(fifo, cert)
    assert "not a regular file" in wait_for_warning(1, "the FIFO")
    answers_quickly()

    zero = tmp_path / "zero-link"
    zero.symlink_to("/dev/zero")
    os.replace(zero, cert)
    assert "not a regular file" in wait_for_warning(2, "/dev/zero")
    answers_quickly()

    # The old pair is still served; then a regular new pair takes over.
    for name, target in (("key.pem", key), ("cert.pem", cert)):
        shutil.copy(renewed_dir / "tls" / name, str(target) + ".new")
        os.replace(str(target) + ".new", target)
    end = time.monotonic() + 30
    while served_fingerprint(port) != new_fp:
        assert time.monotonic() < end, "the new pair was never served"
        answers_quickly()
        time.sleep(0.2)
    assert error_lines(tls_agent.agent) == []
