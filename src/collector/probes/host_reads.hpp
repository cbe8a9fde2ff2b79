#pragma once

// Files that several probes of one general collection need, read once per collection, and
// facts that cannot change while the host runs, read once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/cpu.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/system.hpp"

namespace tarnwick::collector {

/// What the system, CPU, temperature, memory and process probes share within one general
/// collection: /proc/cpuinfo, /proc/meminfo, the physical core count and the temperature
/// are read at most once between two BeginCollection calls (the core count only when the
/// processors listed changed). The distribution, the
/// virtualization signs (release files, modules, PCI devices, /proc/1/environ, …) and the
/// boot time cannot change while the host runs and are read once, at their first
/// successful reading. Not thread-safe: it serves the collector's one general collection.
class HostReads {
 public:
  explicit HostReads(base::HostFs host) : host_(std::move(host)) {}

  [[nodiscard]] const base::HostFs& Host() const { return host_; }
  /// Starts a general collection: the per-collection readings are taken afresh when next
  /// asked for.
  void BeginCollection();

  /// The /proc/cpuinfo text of this collection; nullopt when unreadable.
  const std::optional<std::string>& Cpuinfo();
  /// ParseCpuInfo of Cpuinfo(); nullopt when unreadable.
  const std::optional<std::vector<CpuInfoEntry>>& CpuinfoEntries();
  /// The parsed /proc/meminfo of this collection; nullopt when unreadable or malformed.
  const std::optional<MeminfoValues>& Meminfo();
  /// PhysicalCoreCount of this collection. The topology changes only when processors come
  /// or go, so it is counted again only when cpuinfo lists other processors (or is
  /// unreadable).
  std::optional<int> PhysicalCores();
  /// CollectTemperature of this collection.
  std::optional<double> Temperature(const base::Context& ctx);
  /// Distribution and virtualization, held from the first call on.
  const HostFacts& Facts();
  /// The boot time of /proc/stat, held once read.
  BootReading Boot();
  /// How many times each kind of reading was taken (tests).
  struct Counts {
    int Cpuinfo = 0, Meminfo = 0, Cores = 0, Temperature = 0, Facts = 0, Boot = 0;
  };
  [[nodiscard]] const Counts& Taken() const { return counts_; }

 private:
  base::HostFs host_;
  Counts counts_;
  bool haveCpuinfo_ = false, haveEntries_ = false, haveMeminfo_ = false, haveCores_ = false,
       haveTemperature_ = false;
  std::optional<std::string> cpuinfo_;
  std::optional<std::vector<CpuInfoEntry>> entries_;
  std::optional<MeminfoValues> meminfo_;
  std::optional<int> cores_;
  std::optional<std::vector<int64_t>> coresFor_;  ///< the processors cores_ was counted for
  std::optional<double> temperature_;
  std::optional<HostFacts> facts_;
  std::optional<BootReading> boot_;
};

}  // namespace tarnwick::collector
