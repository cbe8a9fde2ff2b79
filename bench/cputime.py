"""CPU time of a process for the benchmarks: its threads' run time from schedstat (exact,
in nanoseconds), and utime+stime from stat (whole clock ticks, exited threads included)
for when a thread came or went between two readings."""

import os
from typing import NamedTuple

TICK = os.sysconf("SC_CLK_TCK")

# Pairs of readings whose own CPU fell back to clock ticks, for the scripts to report.
TICK_FALLBACKS = []


class Cpu(NamedTuple):
    own: float        # ms the threads alive now have run (schedstat, nanoseconds)
    threads: frozenset
    own_ticks: float  # ms of utime+stime (whole clock ticks, exited threads included)
    children: float   # ms of cutime+cstime: reaped children


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name: [0] is the state, [7] minflt,
    [11:15] utime, stime, cutime, cstime."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def ticks(pid):
    """(utime+stime, cutime+cstime) of `pid` in clock ticks."""
    utime, stime, cutime, cstime = (int(x) for x in stat_fields(pid)[11:15])
    return utime + stime, cutime + cstime


def cpu(pid):
    """CPU time of `pid` so far."""
    ns = 0
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns += int(f.read().split()[0])
            tids.append(tid)
        except (OSError, ValueError, IndexError):
            pass
    own, children = ticks(pid)
    return Cpu(ns / 1e6, frozenset(tids), own * 1000.0 / TICK, children * 1000.0 / TICK)


def own_ms(a, b):
    """Own CPU ms from reading `a` to `b`: exact when the same threads lived throughout,
    else from the clock ticks of stat (10 ms steps)."""
    if a.threads == b.threads:
        return b.own - a.own
    TICK_FALLBACKS.append(1)
    return b.own_ticks - a.own_ticks
