#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// The time counters of one processor line of /proc/stat, in clock ticks. Guest time is
/// already part of user and nice, so it is not kept.
struct CpuTimes {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0;

  /// Sum of the eight counters.
  [[nodiscard]] uint64_t Total() const;
  /// Total minus idle and iowait.
  [[nodiscard]] uint64_t Busy() const;
  bool operator==(const CpuTimes&) const = default;
};

/// Parses one "cpu…" line of /proc/stat: the name, then up to eight counters (missing
/// ones count 0, extra ones are ignored). nullopt when the line does not begin with "cpu",
/// has fewer than four counters, or a counter is not an unsigned number. Pure.
std::optional<CpuTimes> ParseCpuLine(std::string_view line);

/// The all-processor counters: the first line of /proc/stat. Pure.
std::optional<CpuTimes> StatTotal(std::string_view stat);

/// The per-processor counters: the consecutive lines after the first that begin with
/// "cpu". nullopt when one of them does not parse. Pure.
std::optional<std::vector<CpuTimes>> StatPerCpu(std::string_view stat);

/// Number of /proc/stat lines that begin with "cpu" followed by a digit. Pure.
int CountCpuLinesInStat(std::string_view stat);

/// Busy share in percent between two readings of one line: 0 when busy did not grow,
/// 100 when busy grew but total did not, else Δbusy ÷ Δtotal × 100 clamped to 0…100. Not
/// rounded. Pure.
double BusyShare(const CpuTimes& before, const CpuTimes& after);

/// Busy shares per processor between two readings; nullopt when the number of processor
/// lines differs (a processor went on- or offline in between). Pure.
std::optional<std::vector<double>> PerCpuShares(const std::vector<CpuTimes>& before,
                                                const std::vector<CpuTimes>& after);

/// Model, frequency, core and thread counts, usage over two consecutive one-second samples
/// waited out on `ctx` (an ended context fails them: usage 0, per_core_usage null) and the
/// load averages. Reads /proc/cpuinfo, /proc/stat, /proc/loadavg and /sys/devices/system/
/// cpu under `host`. Never fails or throws; unreadable values stay empty. Takes at least
/// two seconds unless the context ends first. Thread-safe (no state).
r::CPUData CollectCPU(const base::Context& ctx, const base::HostFs& host);
class HostReads;
/// CollectCPU taking /proc/cpuinfo and the core count from the collection's shared readings.
r::CPUData CollectCPU(const base::Context& ctx, HostReads& reads);

}  // namespace tarnwick::collector
