#pragma once

// Helpers shared by the host probes: load averages, the physical core count, the time
// zone, and the few kernel figures that have no /proc file of their own (uname, sysinfo,
// statfs). Those system calls describe the running kernel, so they are used only when the
// HostFs is the real host; under a fixture root the same figures come from fixture files
// (see each function), which lets every probe run unchanged on a fixture tree.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_fs.hpp"
#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Raw load averages (1, 5, 15 minutes), not rounded.
struct LoadTriple {
  double One = 0;
  double Five = 0;
  double Fifteen = 0;
};

/// Rounds the three raw load averages to two decimals, keeping their order. Pure.
r::LoadAverage loadAverage(double one, double five, double fifteen);

/// Parses the first three fields of /proc/loadavg; nullopt when they are missing or not
/// finite numbers. Pure.
std::optional<LoadTriple> ParseLoadavg(std::string_view text);

/// Load averages from /proc/loadavg; when that cannot be read or parsed, the sysinfo(2)
/// loads ÷ 65536 on the real host (no fallback under a fixture root). nullopt on failure.
std::optional<LoadTriple> ReadLoadavg(const base::HostFs& host);

/// One processor block of /proc/cpuinfo.
struct CpuInfoEntry {
  int64_t Number = 0;               ///< the value of its "processor" line
  std::string Model;                ///< model name (see ParseCpuInfo)
  double Mhz = 0;                   ///< frequency from the cpuinfo lines, 0 when none
  std::string PhysicalId;           ///< "physical id", "" when absent
  std::optional<int64_t> CpuCores;  ///< "cpu cores", when present and numeric
};

/// Parses /proc/cpuinfo into processor blocks. A "processor" line opens a block (its value
/// must be an integer, else the whole parse fails); later lines in a block overwrite
/// earlier ones. The model comes from "model name", "Model Name" or "cpu", starting from
/// the last global "Processor" line; on ARM (implementer 0x41) "CPU part" replaces it by
/// the core name (ArmPartName). Frequency from "cpu MHz", "clock" or "cpu MHz dynamic"
/// with a trailing "MHz" removed. Pure; nullopt on failure.
std::optional<std::vector<CpuInfoEntry>> ParseCpuInfo(std::string_view text);

/// ARM's published core name for a "CPU part" value such as "0xd03"; "Undefined" when the
/// part is not known. Pure.
std::string ArmPartName(std::string_view part);

/// Number of "processor" lines (any letter case) whose value is an integer. Pure.
int CountLogicalFromCpuinfo(std::string_view cpuinfo);

/// Sum of "cpu cores" over the distinct "physical id" values (each id counted once, with
/// the first value seen for it); 0 when those lines are missing. Pure.
int CountPhysicalFromCpuinfo(const std::vector<CpuInfoEntry>& entries);

/// Physical cores: distinct texts of /sys/devices/system/cpu/cpu[0-9]*/topology/
/// core_cpus_list, else of thread_siblings_list, else CountPhysicalFromCpuinfo over
/// `cpuinfo` (nullopt when the topology gives nothing and cpuinfo could not be parsed).
std::optional<int> PhysicalCoreCount(const base::HostFs& host,
                                     const std::optional<std::vector<CpuInfoEntry>>& cpuinfo);

/// The name the process's local zone bears, decided from the TZ variable as the zone is
/// loaded at start: unset → "Local" when /etc/localtime loads, else "UTC"; a loadable zone
/// → its name (leading ':' removed; the path /etc/localtime gives "Local"); empty, "UTC"
/// or not loadable → "UTC". Loadability is checked through `host` (a TZif file under the
/// zoneinfo directories, or at the absolute path). `tz` nullopt means unset.
std::string ZoneNameFromTZ(std::optional<std::string_view> tz, const base::HostFs& host);

/// The abbreviation of the process's local zone in force at `t` (CET, CEST, UTC) from the
/// C library, which reads the same TZ and /etc/localtime. Thread-safe.
std::string LocalZoneAbbreviation(std::time_t t);

/// The time zone text: the zone name when it is neither empty nor "Local", else the
/// abbreviation in force now. The name is decided once per process. Thread-safe.
std::string localTimezone();

/// The node name, release and machine fields of uname(2).
struct UnameInfo {
  std::string Nodename;
  std::string Release;
  std::string Machine;
};

/// uname(2) on the real host; under a fixture root the files /proc/sys/kernel/hostname,
/// /proc/sys/kernel/osrelease and /proc/sys/kernel/arch (trailing line feed removed).
/// nullopt when any of them cannot be read.
std::optional<UnameInfo> ReadUname(const base::HostFs& host);

/// Seconds since boot: sysinfo(2) on the real host; under a fixture root the first number
/// of /proc/uptime, cut to whole seconds. nullopt on failure.
std::optional<uint64_t> UptimeSeconds(const base::HostFs& host);

/// Swap size and free swap in bytes.
struct SwapFigures {
  uint64_t Total = 0;
  uint64_t Free = 0;
};

/// Swap from sysinfo(2) (× the reported memory unit). Real host only; nullopt on failure.
std::optional<SwapFigures> SysinfoSwap();

/// The file-system statistics of one mounted path, as statfs(2) reports them.
struct StatfsFigures {
  uint64_t Bsize = 0;
  uint64_t Blocks = 0;
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;
  uint64_t Files = 0;
  uint64_t Ffree = 0;
};

/// statfs(2) of a host path (the prefixed path under a fixture root); nullopt on failure.
std::optional<StatfsFigures> StatFs(const base::HostFs& host, const std::string& path);

/// Paths matching "<dir>/<prefix>*" (names beginning with `prefix`) whose next character
/// after the prefix satisfies `digitNext` when set, sorted in ascending byte order as a
/// shell glob sorts them. Empty when the directory cannot be listed.
std::vector<std::string> GlobNames(const base::HostFs& host, std::string_view dir,
                                   std::string_view prefix, bool digitNext);

}  // namespace tarnwick::collector
