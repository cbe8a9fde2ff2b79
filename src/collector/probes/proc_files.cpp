// Per-process /proc files: read whole through descriptors, and held open between collections.
#include "collector/probes/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

// Descriptors held by every ProcessFiles of this process.
std::mutex heldMu;
std::unordered_set<int>& heldFds() {
  static std::unordered_set<int> fds;
  return fds;
}

}  // namespace

ProcessIds ListProcessIds(const base::HostFs& host) {
  auto names = host.ListDir("/proc");
  if (!names.ok()) return std::nullopt;
  std::vector<int32_t> pids;
  pids.reserve(names->size());
  for (const std::string& name : *names) {
    auto pid = base::ParseU64(name);
    if (pid && *pid > 0 && *pid <= INT32_MAX) pids.push_back(static_cast<int32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<TaskCounts> ParseTaskCounts(std::string_view stat, std::string_view loadavg) {
  // Found by its name rather than split into fields: the interrupt line before it can hold
  // thousands of counts.
  constexpr std::string_view kForks = "\nprocesses ";
  const size_t at = stat.find(kForks);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(at + kForks.size());
  rest = rest.substr(0, rest.find('\n'));
  const auto forks = base::ParseU64(base::TrimSpace(rest));
  const auto f = base::Fields(loadavg);
  if (!forks || f.size() < 4) return std::nullopt;
  TaskCounts c;
  c.Forks = *forks;
  const size_t slash = f[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto tasks = base::ParseU64(f[3].substr(slash + 1));
  if (!tasks) return std::nullopt;
  c.Tasks = *tasks;
  return c;
}

ProcessIds ProcessLister::List() {
  std::optional<TaskCounts> now;
  auto stat = host_.ReadFile("/proc/stat");
  auto loadavg = host_.ReadFile("/proc/loadavg");
  if (stat.ok() && loadavg.ok()) now = ParseTaskCounts(*stat, *loadavg);
  if (now && counted_ && *now == *counted_) return last_;
  ++listings_;
  last_ = ListProcessIds(host_);
  counted_ = last_ ? now : std::nullopt;
  return last_;
}

// Reads a whole per-process file from the start. These files are made whole on the first
// read (one record each), so a read that comes back short is the end and no read is
// spent on learning it. False when the file cannot be read.
bool ReadFrom(int fd, std::string& out) {
  out.clear();
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
}

// Reads a whole file relative to an open /proc/PID directory. False when the file cannot
// be opened or read.
bool ReadAt(int dirFd, const char* name, std::string& out) {
  out.clear();
  const base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  return fd && ReadFrom(fd.Get(), out);
}

std::string ReadLinkAt(int dirFd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Opens /proc/PID as a directory so its files are reached without walking /proc again.
base::UniqueFd OpenProcDir(const base::HostFs& host, int32_t pid) {
  const std::string path = host.Path("/proc/" + std::to_string(pid));
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

ProcessFiles::~ProcessFiles() {
  for (auto& [pid, e] : held_) release(*e);
}

bool ProcessFiles::IsHeld(int fd) {
  std::lock_guard lock(heldMu);
  return heldFds().contains(fd);
}

void ProcessFiles::release(Entry& e) {
  base::UniqueFd* const all[] = {&e.dir, &e.stat, &e.io, &e.status, &e.cmdline};
  {
    // Off the list before closing: a number closed here may be reused at once.
    std::lock_guard lock(heldMu);
    for (const base::UniqueFd* fd : all) {
      if (*fd) {
        heldFds().erase(fd->Get());
        --used_;
      }
    }
  }
  for (base::UniqueFd* fd : all) fd->Reset();
}

void ProcessFiles::hold(base::UniqueFd& slot, int dirFd, const char* name) {
  if (slot || used_ >= budget_) return;
  base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::lock_guard lock(heldMu);
  heldFds().insert(fd.Get());
  slot = std::move(fd);
  ++used_;
}

std::optional<ProcessFiles::Files> ProcessFiles::Get(const base::HostFs& host, int32_t pid,
                                                     bool detailed) {
  auto it = held_.find(pid);
  if (it == held_.end()) {
    if (used_ + 3 > budget_) return std::nullopt;
    auto e = std::make_unique<Entry>();
    e->dir = OpenProcDir(host, pid);
    if (!e->dir) return std::nullopt;
    e->stat = base::UniqueFd(::openat(e->dir.Get(), "stat", O_RDONLY | O_CLOEXEC));
    if (!e->stat) return std::nullopt;
    // Another user's io is private unless the agent runs as root: read by name each time.
    e->io = base::UniqueFd(::openat(e->dir.Get(), "io", O_RDONLY | O_CLOEXEC));
    it = held_.emplace(pid, std::move(e)).first;
    const Entry& added = *it->second;
    used_ += added.io ? 3 : 2;
    std::lock_guard lock(heldMu);
    for (const base::UniqueFd* fd : {&added.dir, &added.stat, &added.io}) {
      if (*fd) heldFds().insert(fd->Get());
    }
  }
  Entry& e = *it->second;
  e.sweep = sweep_;
  if (detailed) {
    hold(e.status, e.dir.Get(), "status");
    hold(e.cmdline, e.dir.Get(), "cmdline");
  }
  return Files{e.dir.Get(), e.stat.Get(), e.io.Get(), e.status.Get(), e.cmdline.Get()};
}

void ProcessFiles::Drop(int32_t pid) {
  auto it = held_.find(pid);
  if (it == held_.end()) return;
  release(*it->second);
  held_.erase(it);
}

void ProcessFiles::Sweep() {
  std::erase_if(held_, [&](auto& kv) {
    if (kv.second->sweep == sweep_) return false;
    release(*kv.second);
    return true;
  });
  ++sweep_;
}

}  // namespace tarnwick::collector
