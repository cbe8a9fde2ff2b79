#pragma once

// What several probes of one general collection share, as plain values read once per
// collection: processor and memory lists, core count, temperature, host facts, boot time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::collector {

/// One processor block of /proc/cpuinfo.
struct CpuInfoEntry {
  int64_t Number = 0;               ///< the value of its "processor" line
  std::string Model;                ///< model name (see ParseCpuInfo)
  double Mhz = 0;                   ///< frequency from the cpuinfo lines, 0 when none
  std::string PhysicalId;           ///< "physical id", "" when absent
  std::optional<int64_t> CpuCores;  ///< "cpu cores", when present and numeric
  bool operator==(const CpuInfoEntry&) const = default;
};

/// The /proc/meminfo values the memory figures use, in bytes; absent lines are absent.
using MeminfoValues = std::map<std::string, uint64_t, std::less<>>;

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

/// What cannot change while the host runs: its distribution and virtualization.
struct HostFacts {
  Platform Distribution;
  Virtualization Virt;
  bool operator==(const HostFacts&) const = default;
};

/// The boot time of /proc/stat: Btime when read; StatMissing when /proc/stat does not
/// exist (then the boot time comes from the uptime).
struct BootReading {
  std::optional<int64_t> Btime;
  bool StatMissing = false;
  bool operator==(const BootReading&) const = default;
};

/// The process IDs under /proc, ascending; nullopt when /proc cannot be listed. Listed once
/// per general collection and handed to the connection and process probes.
using ProcessIds = std::optional<std::vector<int32_t>>;

/// The readings the system, CPU, temperature, memory and process probes of one general
/// collection share, taken once before the first of them runs and handed to each. An
/// unreadable file leaves its member empty; a default value is a host where nothing reads.
struct SharedReadings {
  std::optional<CpuInfoEntry> FirstCpu;  ///< the first entry of /proc/cpuinfo (ParseCpuInfo)
  int LogicalCpus = 0;  ///< CountLogicalFromCpuinfo of /proc/cpuinfo; 0 when unreadable
  std::optional<MeminfoValues> Meminfo;  ///< ParseMeminfo of /proc/meminfo
  std::optional<int> PhysicalCores;      ///< PhysicalCoreCount
  std::optional<double> Temperature;     ///< CollectTemperature
  HostFacts Facts;                       ///< distribution and virtualization
  BootReading Boot;                      ///< the btime of /proc/stat

  /// MemTotal of Meminfo in bytes; nullopt when not read.
  [[nodiscard]] std::optional<uint64_t> MemTotal() const {
    if (!Meminfo) return std::nullopt;
    auto it = Meminfo->find("MemTotal");
    if (it == Meminfo->end()) return std::nullopt;
    return it->second;
  }
  bool operator==(const SharedReadings&) const = default;
};

}  // namespace tarnwick::collector
