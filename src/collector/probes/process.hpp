#pragma once

// The process probes and their /proc parsers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/proc_files.hpp"
#include "collector/probes/process_text.hpp"
#include "collector/probes/readings.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// What the process probe returns together: the detailed list and the ranked lists.
struct ProcessResults {
  r::ProcessesData Processes;
  r::List<r::ProcessTopEntry> TopCPU;
  r::List<r::ProcessTopEntry> TopMemory;
  r::List<r::ProcessIOEntry> TopIO;
  std::vector<r::ProcessSnapshot> CompactCPU;     ///< at most 5, by CPU, highest first
  std::vector<r::ProcessSnapshot> CompactMemory;  ///< at most 5, by memory, highest first
};

/// The detailed process list holds at most this many processes (the lowest PIDs).
inline constexpr size_t kProcessListLimit = 200;

/// Host-wide inputs of the per-process arithmetic.
struct ProcessClock {
  int64_t TicksPerSecond = 100;  ///< sysconf(_SC_CLK_TCK)
  uint64_t PageSize = 4096;      ///< bytes
  int64_t BootMs = 0;            ///< boot time, ms since the epoch; 0 when unknown
  uint64_t MemTotalBytes = 0;    ///< 0 when unknown (memory shares then read 0)
  int64_t NowMs = 0;             ///< the instant of the reading, ms since the epoch
};

/// The clock values from the collection's shared readings (boot time and MemTotal), with
/// NowMs the current time.
ProcessClock ReadProcessClock(const SharedReadings& shared);

/// Start of a process in ms since the epoch: boot ms + start ticks × 1000 ÷ ticks
/// (integer division); 0 when the boot time is unknown.
int64_t ProcessStartMs(const ProcessClock& clock, uint64_t startTicks);
/// Lifetime CPU share in percent (may exceed 100); 0 when the elapsed time is not positive.
double ProcessCPUShare(const ProcessClock& clock, const ProcStat& stat);
/// 100 × rss ÷ total in 32-bit floating point; 0 when the total is unknown.
float ProcessMemoryShare(uint64_t rssBytes, uint64_t totalBytes);

/// Everything the process probes need of one process, read once per collection. Name and
/// User are whole for every process that reaches a list (the first kProcessListLimit and
/// the ranked leaders); the others keep only a name of 1 to 14 characters from stat and no
/// user, as nothing shows them.
struct ProcessRecord {
  int32_t PID = 0;
  std::string Name;
  std::string User;
  double CPUPercent = 0;    ///< unrounded
  float MemoryPercent = 0;  ///< unrounded, 32-bit as computed
  uint64_t RSSBytes = 0;
  std::string Status;
  int64_t RunningSeconds = 0;
  std::string Command;  ///< read only for the first kProcessListLimit processes
  std::string ExePath;  ///< likewise
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
};

/// One reading of /proc: every process in ascending PID order. `Ok` is false when /proc
/// could not be listed.
struct ProcessReading {
  bool Ok = false;
  std::vector<ProcessRecord> Processes;
};

/// Reads every process under `host` once: stat and io of each; status, cmdline and exe for
/// the first kProcessListLimit (not for kernel threads, whose stat says what those would);
/// status (and cmdline when the name rule needs it) for the ranked leaders beyond them. Processes
/// that vanish before they are opened are left out; other unreadable values stay zero or empty.
/// `users` maps uids to names. Never throws. With `files`, the directories, stat and io of
/// processes are kept open in it between readings (the real host only; a fixture tree is read by
/// path).
ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock,
                             const std::unordered_map<uint32_t, std::string>& users,
                             ProcessFiles* files = nullptr);
/// The same over the processes `pids` listed (not Ok when /proc could not be listed).
ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock,
                             const std::unordered_map<uint32_t, std::string>& users,
                             const ProcessIds& pids, ProcessFiles* files = nullptr);
/// The same with /etc/passwd read under `host` for this one reading.
ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock);

/// The owner name of a process by the name rule; nullopt when the process does not exist
/// or neither comm nor status can be read.
std::optional<std::string> ReadProcessName(const base::HostFs& host, int32_t pid);

/// The ranked lists of CollectProcessesTop.
struct ProcessTopResults {
  r::List<r::ProcessTopEntry> TopCPU;
  r::List<r::ProcessTopEntry> TopMemory;
  r::List<r::ProcessIOEntry> TopIO;
  std::vector<r::ProcessSnapshot> CompactCPU;
  std::vector<r::ProcessSnapshot> CompactMemory;
};

/// Count and detailed list (first kProcessListLimit by PID); absent list on a failed read.
r::ProcessesData CollectProcesses(const ProcessReading& reading);
/// Ten leaders by CPU and memory, up to ten with I/O, five compact by CPU and memory.
/// The three top lists are absent without processes; the compact lists are always present.
ProcessTopResults CollectProcessesTop(const ProcessReading& reading);

/// The process list (200 at most, with the full total) and the ranked lists from one
/// reading of /proc under `host`, keeping the user names of /etc/passwd between collections
/// (read again only when the file changes) and, on the real host, the processes' files open
/// (ProcessFiles). Not thread-safe: one collection at a time.
class ProcessProbe {
 public:
  explicit ProcessProbe(base::HostFs host) : host_(std::move(host)) {}
  /// One collection over the processes `pids` it listed (ListProcessIds), its clock taken
  /// from `shared`; never fails.
  ProcessResults Collect(const base::Context& ctx, const SharedReadings& shared,
                         const ProcessIds& pids);

 private:
  base::HostFs host_;
  PasswdNames passwd_;
  ProcessFiles files_;
};

}  // namespace tarnwick::collector
