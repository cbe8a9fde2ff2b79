#pragma once

// The system probe and its parsers.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/probes/probes.hpp"

namespace tarnwick::collector {

/// Distribution identifier and version, empty when unknown.
struct Platform {
  std::string ID;
  std::string Version;
  bool operator==(const Platform&) const = default;
};

/// Virtualization system ("kvm", "docker", …) and role ("host" or "guest"), each empty when
/// not detected.
struct Virtualization {
  std::string System;
  std::string Role;
  bool operator==(const Virtualization&) const = default;
};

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

/// What cannot change while the host runs: its distribution and virtualization.
struct HostFacts {
  Platform Distribution;
  Virtualization Virt;
};
/// DetectPlatform and DetectVirtualization under `host`.
HostFacts ReadHostFacts(const base::HostFs& host, std::string_view cpuinfo);

/// The boot time of /proc/stat: Btime when read; StatMissing when /proc/stat does not
/// exist (then the boot time comes from the uptime).
struct BootReading {
  std::optional<int64_t> Btime;
  bool StatMissing = false;
};
/// Reads /proc/stat under `host` for its "btime".
BootReading ReadBootTime(const base::HostFs& host);

class HostReads;

/// The identity part of the system record: host name, distribution, kernel, architecture,
/// virtualization, uptime and boot time. nullopt when any of them fails (then all stay
/// empty). `now` is the current time in seconds since the epoch.
std::optional<r::SystemData> HostInfo(const base::HostFs& host, std::string_view cpuinfo,
                                      std::time_t now);
/// HostInfo from facts and a boot reading already taken.
std::optional<r::SystemData> HostInfo(const base::HostFs& host, const HostFacts& facts,
                                      const BootReading& boot, std::time_t now);

/// Host identity, uptime, boot time, time zone, physical cores, memory size and the
/// hottest thermal zone, read under `host` (uname/sysinfo only on the real host). A failed
/// step leaves only its own fields empty. Never fails or throws; thread-safe.
r::SystemData CollectSystem(const base::Context& ctx, const base::HostFs& host);
/// CollectSystem over the readings shared within one general collection.
r::SystemData CollectSystem(const base::Context& ctx, HostReads& reads);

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
