#pragma once

// Takes the readings several probes of one general collection share, and holds the facts
// that cannot change while the host runs.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/readings.hpp"

namespace tarnwick::collector {

/// Takes the SharedReadings of each general collection: /proc/cpuinfo, /proc/meminfo and
/// the temperature afresh every time; the physical core count again only when cpuinfo
/// lists other processors (or none), as the topology changes only when processors come or
/// go. cpuinfo is read whole the first time and whenever the processors online (sysfs's
/// list) are not those the last whole reading listed; otherwise only its first entry is
/// read, and the count of entries is the count online. The distribution and virtualization signs
/// (release files, modules, PCI devices, /proc/1/environ, …) and the boot time cannot change while
/// the host runs: they are read once, at their first successful reading. Not thread-safe: it serves
/// the collector's one general collection.
class HostReads {
 public:
  explicit HostReads(base::HostFs host) : host_(std::move(host)) {}

  /// The readings of one general collection. Never fails or throws.
  SharedReadings Take(const base::Context& ctx);

  /// The readings of a host with nothing held from an earlier collection.
  static SharedReadings Once(const base::Context& ctx, const base::HostFs& host) {
    return HostReads(host).Take(ctx);
  }

  /// How many times each held reading was taken (tests).
  struct Counts {
    int Cores = 0, Facts = 0, Boot = 0;
    int FirstEntries = 0;  ///< cpuinfo read only up to its second entry
  };
  [[nodiscard]] const Counts& Taken() const { return counts_; }

 private:
  base::HostFs host_;
  Counts counts_;
  std::optional<int> cores_;
  /// The processors cores_ was counted for: those the last whole reading of cpuinfo listed.
  std::optional<std::vector<int64_t>> coresFor_;
  /// Whether sysfs's online list named those same processors just before that reading.
  bool partAgreed_ = false;
  std::optional<HostFacts> facts_;
  std::optional<BootReading> boot_;
};

}  // namespace tarnwick::collector
