"""The host probes seen through the API, compared with what the kernel reports at the same
moment. Values that move between the agent's reading and ours get tolerances."""

import glob
import os
import time

MIB = 1 << 20


def meminfo_bytes():
    out = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                out[key.strip()] = int(parts[0]) * 1024
    return out


def first_physical_root():
    """Device and type of the first "/" mount of a physical file system in PID 1's table."""
    physical = {"zfs"}
    with open("/proc/filesystems") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 1:
                physical.add(fields[0])
    with open("/proc/1/mountinfo") as f:
        for line in f:
            before, _, after = line.partition(" - ")
            fields, tail = before.split(), after.split()
            if fields[4] == "/" and tail[0] in physical and tail[1] != "none":
                return tail[1], tail[0]
    return None, None


def is_two_decimals(x):
    return abs(x * 100 - round(x * 100)) < 1e-6


def data(agent, path):
    r = agent.get(path)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["success"] is True
    return body["data"]


def test_memory_matches_proc_meminfo(shared_agent):
    agent = shared_agent

    # Free memory and the page cache move while the machine works; 256 MiB is far below
    # any unit mistake (a factor of 1024) and above ordinary drift. A busy machine (a build
    # beside the tests) can move more between the agent's reading and ours, so a few fresh
    # pairs are taken before judging; a wrong unit or field fails every one of them.
    def close(mem, mi):
        return (abs(mem["free_bytes"] - mi["MemFree"]) < 256 * MIB
                and abs(mem["available_bytes"] - mi["MemAvailable"]) < 256 * MIB
                and abs(mem["cached_bytes"] - (mi["Cached"] + mi["SReclaimable"])) < 256 * MIB)

    for _ in range(5):
        mem = data(agent, "/v1/memory")
        mi = meminfo_bytes()
        if close(mem, mi):
            break
        time.sleep(1)

    assert list(mem) == ["total_bytes", "used_bytes", "free_bytes", "available_bytes",
                         "cached_bytes", "usage_percent", "swap_total_bytes", "swap_used_bytes",
                         "swap_free_bytes", "swap_usage_percent", "history"]
    assert mem["total_bytes"] == mi["MemTotal"]
    assert mem["swap_total_bytes"] == mi["SwapTotal"]
    assert abs(mem["free_bytes"] - mi["MemFree"]) < 256 * MIB
    assert abs(mem["available_bytes"] - mi["MemAvailable"]) < 256 * MIB
    assert abs(mem["cached_bytes"] - (mi["Cached"] + mi["SReclaimable"])) < 256 * MIB
    assert abs(mem["swap_free_bytes"] - mi["SwapFree"]) < 256 * MIB
    # Within one answer the figures agree exactly with their definitions.
    buffers_estimate = (mem["total_bytes"] - mem["free_bytes"] - mem["cached_bytes"]
                        - mem["used_bytes"])
    assert abs(buffers_estimate - mi["Buffers"]) < 64 * MIB
    assert abs(mem["usage_percent"] - mem["used_bytes"] / mem["total_bytes"] * 100) <= 0.0051
    assert is_two_decimals(mem["usage_percent"])
    assert mem["swap_used_bytes"] == mem["swap_total_bytes"] - mem["swap_free_bytes"]


def test_cpu_threads_and_load_averages(shared_agent):
    agent = shared_agent
    cpu = data(agent, "/v1/cpu")
    loads = os.getloadavg()

    with open("/proc/cpuinfo") as f:
        processors = sum(1 for line in f if line.split(":")[0].strip().lower() == "processor")
    assert cpu["threads"] == processors
    assert 1 <= cpu["cores"] <= cpu["threads"]
    assert cpu["model"] != ""
    assert 0 <= cpu["usage_percent"] <= 100
    assert is_two_decimals(cpu["usage_percent"])
    assert [c["core"] for c in cpu["per_core_usage"]] == list(range(processors))
    assert all(0 <= c["usage_percent"] <= 100 for c in cpu["per_core_usage"])

    got = cpu["load_average"]
    assert list(got) == ["one_minute", "five_minutes", "fifteen_minutes"]
    # Other work on the machine moves the one-minute load within seconds.
    for key, now in zip(got, loads):
        assert abs(got[key] - now) <= max(1.0, now * 0.3), (key, got[key], now)
        assert is_two_decimals(got[key])


def test_root_disk_matches_statvfs(shared_agent):
    agent = shared_agent
    disks = data(agent, "/v1/disks")["disks"]
    device, fstype = first_physical_root()
    roots = [d for d in disks if d["mount_point"] == "/"]
    if device is None:
        assert roots == []
        return
    assert len(roots) == 1
    root = roots[0]
    st = os.statvfs("/")
    assert root["device"] == device
    assert root["filesystem"] == fstype
    assert root["total_bytes"] == st.f_blocks * st.f_frsize
    assert abs(root["free_bytes"] - st.f_bavail * st.f_frsize) < 512 * MIB
    used = root["used_bytes"]
    assert abs(root["usage_percent"] - used / (used + root["free_bytes"]) * 100) <= 0.0051
    assert ("inodes_total" in root) == (st.f_files != 0)
    # Every mount point appears once.
    points = [d["mount_point"] for d in disks]
    assert len(points) == len(set(points))


def test_disk_io_lists_used_devices_by_name(shared_agent):
    agent = shared_agent
    io = data(agent, "/v1/disk-io")["disks"]
    with open("/proc/diskstats") as f:
        stats = {line.split()[2]: line.split()[3:14] for line in f if len(line.split()) >= 14}
    names = [d["device"] for d in io]
    assert names == sorted(names)
    used = {name for name, counters in stats.items() if any(int(c) for c in counters)}
    assert set(names) == used
    for d in io:
        assert d["read_bytes"] <= int(stats[d["device"]][2]) * 512


def test_system_identity(shared_agent):
    agent = shared_agent
    system = data(agent, "/v1/system")
    u = os.uname()
    assert system["hostname"] == u.nodename
    assert system["kernel"] == u.release
    assert system["architecture"] == u.machine
    assert system["total_memory_bytes"] == meminfo_bytes()["MemTotal"]
    assert system["cpu_cores"] >= 1
    assert "manufacturer" not in system and "model" not in system
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    assert abs(system["uptime_seconds"] - uptime) < 30
    assert system["boot_time"].endswith("Z")
    if "TZ" not in os.environ and os.path.realpath("/etc/localtime").endswith("/UTC"):
        assert system["timezone"] == "UTC"
    if not glob.glob("/sys/class/thermal/thermal_zone*/temp"):
        assert system["temperature_celsius"] is None
        assert data(agent, "/v1/cpu")["temperature_celsius"] is None


def test_nobody_logged_in_gives_null_users(shared_agent):
    # This machine has no utmp file (nobody logged in); `who` is never run.
    agent = shared_agent
    assert data(agent, "/v1/users") == {"users": None}
