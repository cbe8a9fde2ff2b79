#pragma once

// The CPU probe and its /proc parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/readings.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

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
/// load averages. Takes /proc/cpuinfo and the core count from `shared`; reads /proc/stat,
/// /proc/loadavg and /sys/devices/system/cpu under `host`. Never fails or throws;
/// unreadable values stay empty. Takes at least two seconds unless the context ends first.
/// Thread-safe (no state).
r::CPUData CollectCPU(const base::Context& ctx, const base::HostFs& host,
                      const SharedReadings& shared);

/// Raw load averages (1, 5, 15 minutes), not rounded.
struct LoadTriple {
  double One = 0;
  double Five = 0;
  double Fifteen = 0;
};

/// Rounds the three raw load averages to two decimals, keeping their order. Pure.
r::LoadAverage MakeLoadAverage(double one, double five, double fifteen);

/// Parses the first three fields of /proc/loadavg; nullopt when they are missing or not
/// finite numbers. Pure.
std::optional<LoadTriple> ParseLoadavg(std::string_view text);

/// Load averages from /proc/loadavg; when that cannot be read or parsed, the sysinfo(2)
/// loads ÷ 65536 on the real host (no fallback under a fixture root). nullopt on failure.
std::optional<LoadTriple> ReadLoadavg(const base::HostFs& host);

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

/// The processor numbers of a sysfs CPU list such as "0-3,8\n" (ranges and single numbers
/// joined by commas), ascending; empty for an empty list; nullopt when the text is not such
/// a list or is not ascending. Pure.
std::optional<std::vector<int64_t>> ParseCpuList(std::string_view text);

/// Where the second "processor" line (a whole line, key as ParseCpuInfo opens blocks with)
/// of a cpuinfo text starts: the text before it holds every line that shapes the first
/// entry, so ParseCpuInfo of it gives the first entry as the whole text does. npos when
/// `text` holds no such second line. Pure.
size_t SecondCpuinfoEntryAt(std::string_view text);

/// /proc/cpuinfo under `host` read up to its second processor entry (whole when there is
/// one entry). On x86 the kernel writes the file one processor at a time as a read asks for
/// more (each entry asks its processor for the frequency), so reading in small pieces has it
/// write two entries, not one per processor; arm64 writes every entry at the first read,
/// where only the copying is saved. nullopt when it cannot be read.
std::optional<std::string> ReadFirstCpuinfoEntry(const base::HostFs& host);

/// Sum of "cpu cores" over the distinct "physical id" values (each id counted once, with
/// the first value seen for it); 0 when those lines are missing. Pure.
int CountPhysicalFromCpuinfo(const std::vector<CpuInfoEntry>& entries);

/// Physical cores: distinct texts of /sys/devices/system/cpu/cpu[0-9]*/topology/
/// core_cpus_list, else of thread_siblings_list, else CountPhysicalFromCpuinfo over
/// `cpuinfo` (nullopt when the topology gives nothing and cpuinfo could not be parsed).
std::optional<int> PhysicalCoreCount(const base::HostFs& host,
                                     const std::optional<std::vector<CpuInfoEntry>>& cpuinfo);

}  // namespace tarnwick::collector
