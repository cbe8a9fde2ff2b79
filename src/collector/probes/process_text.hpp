#pragma once

// Parsers of the per-process /proc files and of /etc/passwd, and the user names it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/host_fs.hpp"

namespace tarnwick::collector {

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

}  // namespace tarnwick::collector
