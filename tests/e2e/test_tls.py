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
from test_admin import Namespace, Step, levels_and_messages, needs_namespace, ns  # noqa: F401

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
    assert ns.calls() == ["restart tarnwick.service"]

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
