#pragma once

// Per-process /proc files: read whole through descriptors, and held open between collections.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/host_fs.hpp"
#include "base/own_process.hpp"
#include "base/unique_fd.hpp"
#include "collector/probes/readings.hpp"

namespace tarnwick::collector {

/// Lists the processes under `host`'s /proc once. /proc lists them in ascending order; a
/// fixture directory has none, so they are sorted and "first" means the same on both.
ProcessIds ListProcessIds(const base::HostFs& host);

/// The kernel's counts that move whenever a task comes or goes: tasks forked since boot
/// (the "processes" line of /proc/stat) and tasks now (after the slash in the fourth field
/// of /proc/loadavg).
struct TaskCounts {
  uint64_t Forks = 0;
  uint64_t Tasks = 0;
  bool operator==(const TaskCounts&) const = default;
};

/// TaskCounts from the texts of /proc/stat and /proc/loadavg; nullopt when either count is
/// missing or malformed. Pure.
std::optional<TaskCounts> ParseTaskCounts(std::string_view stat, std::string_view loadavg);

/// ListProcessIds, listing /proc again only when a task may have come or gone since the last
/// listing. Listing /proc costs the kernel a lookup of every process, several times what
/// reading the two small files of TaskCounts costs; when neither count moved since just
/// before the last listing, no task was created (forks) nor reaped (tasks) since, so that
/// listing is still the set of processes. The counts are read under the host's root like
/// the listing; where they cannot be read every call lists. Not thread-safe: one
/// collection at a time.
class ProcessLister {
 public:
  explicit ProcessLister(base::HostFs host) : host_(std::move(host)) {}
  /// The processes under the host's /proc, ascending; nullopt when it cannot be listed.
  ProcessIds List();
  /// Listings of /proc made so far (tests).
  [[nodiscard]] int Listings() const { return listings_; }

 private:
  base::HostFs host_;
  std::optional<TaskCounts> counted_;  // just before the last listing, when it succeeded
  ProcessIds last_;
  int listings_ = 0;
};

/// Reads a whole per-process file from its start through `fd` into `out`. False when `fd`
/// is negative or the read fails.
bool ReadFrom(int fd, std::string& out);
/// Reads the file `name` of an open /proc/PID directory into `out`. False when it cannot
/// be opened or read.
bool ReadAt(int dirFd, const char* name, std::string& out);
/// The target of the link `name` of an open /proc/PID directory; "" when unreadable.
std::string ReadLinkAt(int dirFd, const char* name);
/// /proc/PID under `host` opened as a directory; an empty descriptor when it cannot be.
base::UniqueFd OpenProcDir(const base::HostFs& host, int32_t pid);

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
  /// Holds at most `budget` descriptors; by default the budget the server leaves aside.
  explicit ProcessFiles(size_t budget = base::HeldFileBudget()) : budget_(budget) {}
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

}  // namespace tarnwick::collector
