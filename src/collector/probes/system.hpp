#pragma once

// The system probe and its parsers.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/readings.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// Parses KEY=value lines (os-release, lsb-release); surrounding double quotes are
/// removed from values, blank lines and comments skipped. Pure.
std::map<std::string, std::string, std::less<>> ParseKeyValues(std::string_view text);

/// The distribution from the release files under /etc of `host`, tried in a fixed order
/// (oracle, enterprise, slackware, debian with lsb-release and raspi-config, neokylin,
/// redhat, system, gentoo, SuSE, arch, alpine), then os-release, then lsb-release alone.
/// Never fails: fields stay empty when nothing matches.
Platform DetectPlatform(const base::HostFs& host);

/// The virtualization system and role from /proc/xen, /proc/modules, the cpuinfo text,
/// /proc/bus/pci/devices, /proc/bc, /proc/vz, /proc/self/status, /proc/1/environ,
/// /proc/self/cgroup, /etc/os-release and /.dockerenv under `host`. Later, more specific
/// signs (containers) override earlier ones. Never fails.
Virtualization DetectVirtualization(const base::HostFs& host, std::string_view cpuinfo);

/// The "btime" value of /proc/stat in seconds since the epoch; nullopt when missing. Pure.
std::optional<int64_t> ParseBtime(std::string_view stat);

/// DetectPlatform and DetectVirtualization under `host`.
HostFacts ReadHostFacts(const base::HostFs& host, std::string_view cpuinfo);

/// Reads /proc/stat under `host` for its "btime".
BootReading ReadBootTime(const base::HostFs& host);

/// The identity part of the system record: host name, kernel, architecture and uptime read
/// under `host`, distribution and virtualization from `facts`, boot time from `boot` (or the
/// uptime). nullopt when any of them fails (then all stay empty). `now` is the current time
/// in seconds since the epoch.
std::optional<r::SystemData> HostInfo(const base::HostFs& host, const HostFacts& facts,
                                      const BootReading& boot, std::time_t now);

/// Host identity, uptime, boot time, time zone, physical cores, memory size and the
/// hottest thermal zone: the shared readings, and uname/sysinfo on the real host or their
/// files under a fixture root. A failed step leaves only its own fields empty. Never fails
/// or throws; thread-safe.
r::SystemData CollectSystem(const base::Context& ctx, const base::HostFs& host,
                            const SharedReadings& shared);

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
std::string LocalTimezone();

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

}  // namespace tarnwick::collector
