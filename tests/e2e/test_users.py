"""Logged-in users from the utmp file, compared with what `who` shows of the same file. The
agent runs in a private mount namespace whose /run (where /var/run/utmp lives) is a tmpfs
holding records the test writes, and with a time zone other than UTC: the login time must
still be the UTC instant."""

import json
import os
import struct
import subprocess
import time

from conftest import BIN, Agent, base_config, free_port, start_process
from test_admin import needs_namespace

USER_PROCESS, DEAD_PROCESS, LOGIN_PROCESS = 7, 8, 6
MAY_1_0912_34 = 1714554754  # 2024-05-01T09:12:34Z


def utmp_record(kind, pid, user, line, host, seconds):
    """One record in the x86-64/aarch64 glibc layout of struct utmp (384 bytes)."""
    return struct.pack("hi32s4s32s256shhiii4i20s", kind, pid, line.encode(), line[-4:].encode(),
                       user.encode(), host.encode(), 0, 0, 0, seconds, 0, 0, 0, 0, 0, b"")


SETUP = r"""set -e
mount -t tmpfs -o mode=0755 tmpfs /run
cp "$1" /run/utmp
shift
TZ=UTC LC_ALL=C.UTF-8 /usr/bin/who > "$1"
shift
set +e
exec "$@"
"""


@needs_namespace
def test_users_come_from_utmp_in_utc(tmp_path, fake_bin):
    assert struct.calcsize("hi32s4s32s256shhiii4i20s") == 384
    records = (
        utmp_record(LOGIN_PROCESS, 1, "LOGIN", "tty3", "", MAY_1_0912_34)
        # PID 1 always exists; the session is live.
        + utmp_record(USER_PROCESS, 1, "alice", "pts/7", "10.0.0.5", MAY_1_0912_34)
        # A session whose process is gone is not shown (who checks the same).
        + utmp_record(USER_PROCESS, 4194304 - 7, "ghost", "pts/8", "", MAY_1_0912_34)
        + utmp_record(DEAD_PROCESS, 1, "", "pts/9", "", MAY_1_0912_34)
        + utmp_record(USER_PROCESS, 1, "bob", "tty1", "", MAY_1_0912_34 + 3600)
    )
    utmp = tmp_path / "utmp"
    utmp.write_bytes(records)
    who_out = tmp_path / "who.txt"
    port = free_port()
    cfg_path = tmp_path / "config.json"
    cfg_path.write_text(json.dumps(base_config(port)))
    cfg_path.chmod(0o600)
    env = {k: v for k, v in os.environ.items() if k != "TARNWICK_PORT"}
    env.update(PATH=f"{fake_bin}:/usr/bin:/bin", TZ="Europe/Berlin")
    cmd = ["unshare", "--mount", "sh", "-c", SETUP, "sh", str(utmp), str(who_out),
           BIN, "run", "--config", str(cfg_path)]
    proc, lines = start_process(cmd, env, tmp_path)
    agent = Agent(proc, port, cfg_path, lines)
    try:
        agent.wait_for_log("starting agent")
        agent.wait_ready()
        users = agent.get("/v1/users").json()["data"]["users"]
    finally:
        assert agent.stop() == 0

    assert users == [
        {"username": "alice", "terminal": "pts/7", "remote_ip": "10.0.0.5",
         "logged_in_since": "2024-05-01T09:12:34Z"},
        {"username": "bob", "terminal": "tty1", "remote_ip": "",
         "logged_in_since": "2024-05-01T10:12:34Z"},
    ]
    # `who` (in UTC) shows the same sessions, names, lines, hosts and minutes.
    shown = [line.split() for line in who_out.read_text().splitlines() if line.strip()]
    assert [(f[0], f[1], f"{f[2]}T{f[3]}", f[4].strip("()") if len(f) > 4 else "")
            for f in shown] == [
        (u["username"], u["terminal"], u["logged_in_since"][:16], u["remote_ip"]) for u in users]
