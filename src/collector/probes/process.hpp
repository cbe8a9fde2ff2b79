#pragma once

// The process probes and their /proc parsers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.hpp"
#include "collector/probes/probes.hpp"

namespace tarnwick::collector {

/// The detailed process list holds at most this many processes (the lowest PIDs).
inline constexpr size_t kProcessListLimit = 200;

/// Values of /proc/PID/stat; times in clock ticks.
struct ProcStat {
  uint64_t UserTicks = 0;     ///< field 14
  uint64_t SystemTicks = 0;   ///< field 15
  uint64_t StartTicks = 0;    ///< field 22, since boot
  uint64_t BlockIOTicks = 0;  ///< field 42 (delay-accounting block I/O); 0 on old kernels
  std::string Comm;           ///< field 2 without its parentheses: the same bytes as comm
  char State = 0;             ///< field 3, the state letter status shows
  uint64_t RSSPages = 0;      ///< field 24, the resident pages statm shows; 0 when missing
  uint64_t Flags = 0;         ///< field 9, the kernel's PF_* task flags; 0 when missing

  /// True for a kernel thread (PF_KTHREAD): no command line, no executable, run as root.
  [[nodiscard]] bool KernelThread() const { return (Flags & 0x00200000) != 0; }
};

/// Values of /proc/PID/status.
struct ProcStatus {
  std::string Name;                 ///< "Name", blanks and tabs trimmed
  char State = 0;                   ///< first letter of "State", 0 when missing
  std::optional<uint32_t> RealUID;  ///< first id of "Uid"
};

/// Parses /proc/PID/stat. The fields are counted after the last ')' because the command
/// name in parentheses may itself hold blanks and parentheses. nullopt when malformed.
std::optional<ProcStat> ParseProcStat(std::string_view text);
/// Parses /proc/PID/status; missing lines leave their member empty. Never throws.
ProcStatus ParseProcStatus(std::string_view text);
/// rchar and wchar of /proc/PID/io; a missing line reads 0.
std::pair<uint64_t, uint64_t> ParseProcIO(std::string_view text);
/// /proc/PID/cmdline split at NUL bytes, empty pieces dropped, joined with one blank.
std::string JoinCmdline(std::string_view raw);
/// The name rule: `comm` (its trailing line feed dropped) when 1 to 14 characters; else
/// the status name, replaced by the base name of argv[0] when the status name has 15 or
/// more characters and that base name begins with it. `cmdline` is the raw NUL-separated
/// text.
std::string ProcessNameFrom(std::string_view comm, std::string_view statusName,
                            std::string_view cmdline);
/// The "Name" status shows for a kernel thread whose stat name is `comm`: the same bytes
/// with line feeds and backslashes escaped, blanks and tabs trimmed as ParseProcStatus does.
std::string KernelThreadStatusName(std::string_view comm);
/// The status text of a state letter ('S' → "sleep"); "" for unknown letters.
std::string_view ProcessStateName(char letter);
/// uid → user name from /etc/passwd text; the first line for a uid wins.
std::unordered_map<uint32_t, std::string> ParsePasswd(std::string_view text);

/// The user names of /etc/passwd under a host root, read again only when the file's
/// modification time, size or inode changes. Not thread-safe.
class PasswdNames {
 public:
  /// Re-reads host.Path("/etc/passwd") when it changed since the last call; an unreadable
  /// file gives no names (and is tried again next time).
  const std::unordered_map<uint32_t, std::string>& Refresh(const base::HostFs& host);
  /// How many times the file has been read (tests).
  [[nodiscard]] int Reads() const { return reads_; }

 private:
  struct Stamp {
    int64_t MtimeNs = -1;
    int64_t Size = -1;
    uint64_t Inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_;
  std::unordered_map<uint32_t, std::string> names_;
  int reads_ = 0;
};
/// Host-wide inputs of the per-process arithmetic.
struct ProcessClock {
  int64_t TicksPerSecond = 100;  ///< sysconf(_SC_CLK_TCK)
  uint64_t PageSize = 4096;      ///< bytes
  int64_t BootMs = 0;            ///< boot time, ms since the epoch; 0 when unknown
  uint64_t MemTotalBytes = 0;    ///< 0 when unknown (memory shares then read 0)
  int64_t NowMs = 0;             ///< the instant of the reading, ms since the epoch
};

/// The clock values of the host under `host`, with NowMs the current time.
ProcessClock ReadProcessClock(const base::HostFs& host);
class HostReads;
/// The same from the collection's shared readings (boot time held, meminfo shared).
ProcessClock ReadProcessClock(HostReads& reads);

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

/// /proc files of processes held open between collections on the real host. Opening,
/// walking to and closing a process's files costs more than reading them, and most
/// processes live across many collections, so each process's directory, stat and io (and
/// status and cmdline for the listed ones) are opened once and read again from the start
/// in later collections (the kernel writes them anew on every read). A held file of a process that
/// has ended reads nothing: the process is then let go and opened again by path, which also finds a
/// new process that has taken its PID. Processes not asked for in a collection are let go at its
/// end. At most `budget` descriptors are held; processes beyond it are opened and closed as before.
/// Not thread-safe: one collection at a time.
class ProcessFiles {
 public:
  /// Descriptors held by default: an eighth of the soft descriptor limit, at most 1536, so
  /// client connections keep the rest.
  static size_t DefaultBudget();
  explicit ProcessFiles(size_t budget = DefaultBudget()) : budget_(budget) {}
  ~ProcessFiles();
  ProcessFiles(const ProcessFiles&) = delete;
  ProcessFiles& operator=(const ProcessFiles&) = delete;

  /// One process's files; -1 for a file not held (io of another user's process, status and
  /// cmdline of one not listed, or any beyond the budget): read it by name.
  struct Files {
    int Dir = -1;
    int Stat = -1;
    int Io = -1;
    int Status = -1;
    int Cmdline = -1;
  };
  /// The files of `pid`, opened and held now when not held yet, status and cmdline too
  /// when `detailed`; nullopt when the process cannot be opened or the budget is spent.
  std::optional<Files> Get(const base::HostFs& host, int32_t pid, bool detailed);
  /// Lets go of `pid` now (its held stat read nothing).
  void Drop(int32_t pid);
  /// Lets go of every process not asked for since the previous sweep.
  void Sweep();
  /// Descriptors held now.
  [[nodiscard]] size_t Held() const { return used_; }

  /// True when `fd` is a descriptor some ProcessFiles of this process holds: a /proc file,
  /// never a socket (the socket-owner scan of the agent itself skips them). Thread-safe.
  static bool IsHeld(int fd);

 private:
  struct Entry {
    base::UniqueFd dir, stat, io, status, cmdline;
    uint64_t sweep = 0;
  };
  void release(Entry& e);
  void hold(base::UniqueFd& slot, int dirFd, const char* name);

  size_t budget_;
  size_t used_ = 0;
  uint64_t sweep_ = 0;
  std::unordered_map<int32_t, std::unique_ptr<Entry>> held_;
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

/// The process list (200 at most, with the full total) and the ranked lists, from one
/// reading of /proc. Never fails.
ProcessResults CollectAllProcesses(const base::Context& ctx, const base::HostFs& host);

/// CollectAllProcesses keeping the user names of /etc/passwd between collections (read
/// again only when the file changes) and the processes' files open (ProcessFiles). Not
/// thread-safe: one collection at a time.
class ProcessProbe {
 public:
  /// `reads` must not be null; it is shared with the other probes of a collection.
  explicit ProcessProbe(std::shared_ptr<HostReads> reads) : reads_(std::move(reads)) {}
  /// One collection; never fails.
  ProcessResults Collect(const base::Context& ctx);

 private:
  std::shared_ptr<HostReads> reads_;
  PasswdNames passwd_;
  ProcessFiles files_;
};

}  // namespace tarnwick::collector
