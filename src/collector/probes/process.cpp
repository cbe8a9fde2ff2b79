// Processes from /proc: the list, the ranked lists and the compact samples.
#include "collector/probes/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <numeric>
#include <unordered_set>

#include "base/round.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"
#include "collector/probes/host_reads.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/system.hpp"

namespace tarnwick::collector {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a "Key:\tvalue" line when the line starts with `key` and a colon.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

// Reads a whole per-process file from the start. These files are made whole on the first
// read (one record each), so a read that comes back short is the end and no read is
// spent on learning it. False when the file cannot be read.
bool readFrom(int fd, std::string& out) {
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
bool readAt(int dirFd, const char* name, std::string& out) {
  out.clear();
  const base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  return fd && readFrom(fd.Get(), out);
}

std::string readLinkAt(int dirFd, const char* name) {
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
base::UniqueFd openProcDir(const base::HostFs& host, int32_t pid) {
  const std::string path = host.Path("/proc/" + std::to_string(pid));
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The name rule over an open process directory; nullopt when neither comm nor status
// could be read. cmdline is read only when the rule needs it.
std::optional<std::string> nameAt(int dirFd, std::string_view comm, bool commOk,
                                  const ProcStatus& status, bool statusOk, std::string& scratch) {
  if (!commOk && !statusOk) return std::nullopt;
  if (!commOk) comm = {};
  std::string_view c = comm;
  if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
  const bool needCmdline = (c.empty() || c.size() > 14) && status.Name.size() >= 15;
  std::string_view cmdline;
  if (needCmdline && readAt(dirFd, "cmdline", scratch)) cmdline = scratch;
  return ProcessNameFrom(comm, status.Name, cmdline);
}

// Descriptors held by every ProcessFiles of this process.
std::mutex heldMu;
std::unordered_set<int>& heldFds() {
  static std::unordered_set<int> fds;
  return fds;
}

r::ProcessTopEntry topEntry(const ProcessRecord& p) {
  return r::ProcessTopEntry{p.PID, p.Name, base::Round2(p.CPUPercent),
                            base::Round2(static_cast<double>(p.MemoryPercent)), p.User};
}

r::ProcessSnapshot snapshotEntry(const ProcessRecord& p) {
  return r::ProcessSnapshot{p.PID, p.Name, base::Round2(p.CPUPercent),
                            base::Round2(static_cast<double>(p.MemoryPercent))};
}

r::ProcessIOEntry ioEntry(const ProcessRecord& p) {
  return r::ProcessIOEntry{p.PID, p.Name, p.ReadBytes, p.WriteBytes, p.User};
}

// Indexes of the processes ordered by `key`, highest first; ties keep PID order.
template <class Key>
std::vector<size_t> rankBy(const std::vector<ProcessRecord>& procs, Key key) {
  std::vector<size_t> idx(procs.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return key(procs[a]) > key(procs[b]); });
  return idx;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // After the command name the first field is field 3 (the state letter).
  auto f = base::Fields(text.substr(close + 1));
  constexpr size_t kFirst = 3;
  auto field = [&](size_t n) -> std::optional<uint64_t> {
    if (n - kFirst >= f.size()) return std::nullopt;
    return base::ParseU64(f[n - kFirst]);
  };
  auto utime = field(14), stime = field(15), start = field(22);
  if (!utime || !stime || !start) return std::nullopt;
  ProcStat s;
  s.UserTicks = *utime;
  s.SystemTicks = *stime;
  s.StartTicks = *start;
  s.BlockIOTicks = field(42).value_or(0);
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  if (f[0].size() == 1) s.State = f[0].front();
  s.RSSPages = field(24).value_or(0);
  s.Flags = field(9).value_or(0);
  return s;
}

std::string KernelThreadStatusName(std::string_view comm) {
  // status prints the task name through seq_escape_str(..., "\n\\"): only these two
  // characters are escaped, as C escapes.
  std::string out;
  out.reserve(comm.size());
  for (char c : comm) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return std::string(trimBlanks(out));
}

ProcStatus ParseProcStatus(std::string_view text) {
  ProcStatus s;
  for (std::string_view line : base::Lines(text)) {
    if (auto v = valueOf(line, "Name")) {
      s.Name = std::string(trimBlanks(*v));
    } else if (auto st = valueOf(line, "State")) {
      std::string_view t = trimBlanks(*st);
      if (!t.empty()) s.State = t.front();
    } else if (auto u = valueOf(line, "Uid")) {
      auto f = base::Fields(*u);
      if (!f.empty()) {
        if (auto id = base::ParseU64(f[0]); id && *id <= UINT32_MAX) {
          s.RealUID = static_cast<uint32_t>(*id);
        }
      }
    }
  }
  return s;
}

std::pair<uint64_t, uint64_t> ParseProcIO(std::string_view text) {
  uint64_t rchar = 0, wchar = 0;
  for (std::string_view line : base::Lines(text)) {
    if (auto v = valueOf(line, "rchar")) {
      rchar = base::ParseU64(base::TrimSpace(*v)).value_or(0);
    } else if (auto w = valueOf(line, "wchar")) {
      wchar = base::ParseU64(base::TrimSpace(*w)).value_or(0);
    }
  }
  return {rchar, wchar};
}

std::string JoinCmdline(std::string_view raw) {
  std::string out;
  for (std::string_view piece : base::Split(raw, '\0')) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string ProcessNameFrom(std::string_view comm, std::string_view statusName,
                            std::string_view cmdline) {
  if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  if (!comm.empty() && comm.size() <= 14) return std::string(comm);
  std::string_view name = trimBlanks(statusName);
  if (name.size() < 15 || cmdline.empty()) return std::string(name);
  // Long names are cut to 15 bytes by the kernel; argv[0] usually has the whole name.
  std::string_view arg0 = cmdline.substr(0, cmdline.find('\0'));
  while (arg0.size() > 1 && arg0.back() == '/') arg0.remove_suffix(1);
  size_t slash = arg0.rfind('/');
  std::string_view base =
      slash == std::string_view::npos || arg0.size() == 1 ? arg0 : arg0.substr(slash + 1);
  if (base.substr(0, name.size()) == name) return std::string(base);
  return std::string(name);
}

std::string_view ProcessStateName(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'D':
    case 'U':
      return "blocked";
    case 'T':
    case 't':
      return "stop";
    case 'Z':
      return "zombie";
    case 'I':
      return "idle";
    case 'W':
      return "wait";
    case 'L':
      return "lock";
    case 'A':
      return "daemon";
    case 'E':
      return "detached";
    case 'O':
      return "orphan";
    case 'Y':
      return "system";
    default:
      return "";
  }
}

std::unordered_map<uint32_t, std::string> ParsePasswd(std::string_view text) {
  std::unordered_map<uint32_t, std::string> users;
  for (std::string_view line : base::Lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    auto f = base::Split(line, ':');
    if (f.size() < 3 || f[0].empty()) continue;
    auto uid = base::ParseU64(f[2]);
    if (!uid || *uid > UINT32_MAX) continue;
    users.try_emplace(static_cast<uint32_t>(*uid), std::string(f[0]));
  }
  return users;
}

const std::unordered_map<uint32_t, std::string>& PasswdNames::Refresh(const base::HostFs& host) {
  const std::string path = host.Path("/etc/passwd");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp_.reset();
    names_.clear();
    return names_;
  }
  const Stamp now{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  if (stamp_ && *stamp_ == now) return names_;
  ++reads_;
  auto text = base::ReadWholeFile(path);
  if (!text.ok()) {
    stamp_.reset();
    names_.clear();
    return names_;
  }
  names_ = ParsePasswd(*text);
  stamp_ = now;
  return names_;
}

ProcessClock ReadProcessClock(HostReads& reads) {
  ProcessClock c;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) c.TicksPerSecond = ticks;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) c.PageSize = static_cast<uint64_t>(page);
  if (auto bt = reads.Boot().Btime) c.BootMs = *bt * 1000;
  if (const auto& m = reads.Meminfo(); m && m->contains("MemTotal")) {
    c.MemTotalBytes = m->find("MemTotal")->second;
  }
  c.NowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return c;
}

ProcessClock ReadProcessClock(const base::HostFs& host) {
  ProcessClock c;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) c.TicksPerSecond = ticks;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) c.PageSize = static_cast<uint64_t>(page);
  if (auto stat = host.ReadFile("/proc/stat"); stat.ok()) {
    if (auto bt = ParseBtime(*stat)) c.BootMs = *bt * 1000;
  }
  if (auto mem = host.ReadFile("/proc/meminfo"); mem.ok()) {
    if (auto m = ParseMeminfo(*mem); m && m->contains("MemTotal")) {
      c.MemTotalBytes = m->find("MemTotal")->second;
    }
  }
  c.NowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return c;
}

int64_t ProcessStartMs(const ProcessClock& clock, uint64_t startTicks) {
  if (clock.BootMs <= 0 || clock.TicksPerSecond <= 0) return 0;
  return clock.BootMs +
         static_cast<int64_t>(startTicks * 1000 / static_cast<uint64_t>(clock.TicksPerSecond));
}

double ProcessCPUShare(const ProcessClock& clock, const ProcStat& stat) {
  const int64_t start = ProcessStartMs(clock, stat.StartTicks);
  if (start <= 0) return 0;
  const double elapsed = static_cast<double>(clock.NowMs - start) / 1000.0;
  if (elapsed <= 0) return 0;
  const double busy = static_cast<double>(stat.UserTicks + stat.SystemTicks + stat.BlockIOTicks) /
                      static_cast<double>(clock.TicksPerSecond);
  return 100.0 * busy / elapsed;
}

float ProcessMemoryShare(uint64_t rssBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  return 100.0f * static_cast<float>(rssBytes) / static_cast<float>(totalBytes);
}

size_t ProcessFiles::DefaultBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_cur;
  return static_cast<size_t>(std::min<rlim_t>(soft / 8, 1536));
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
    e->dir = openProcDir(host, pid);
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

ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock,
                             const std::unordered_map<uint32_t, std::string>& users,
                             ProcessFiles* files) {
  if (!host.IsRealHost()) files = nullptr;
  // Let go of the processes this reading did not ask for, whatever way it ends.
  struct Sweeper {
    ProcessFiles* files;
    ~Sweeper() {
      if (files != nullptr) files->Sweep();
    }
  } sweeper{files};
  ProcessReading rd;
  auto names = host.ListDir("/proc");
  if (!names.ok()) return rd;
  rd.Ok = true;
  std::vector<int32_t> pids;
  pids.reserve(names->size());
  for (const std::string& n : *names) {
    auto v = base::ParseU64(n);
    if (v && *v > 0 && *v <= INT32_MAX) pids.push_back(static_cast<int32_t>(*v));
  }
  std::sort(pids.begin(), pids.end());

  // The comm file's text (stat holds the same bytes), kept for the leaders completed below;
  // empty when stat could not be read.
  std::vector<std::string> comms;
  std::vector<bool> complete;
  rd.Processes.reserve(pids.size());
  comms.reserve(pids.size());
  complete.reserve(pids.size());
  std::string statusText, buf, scratch;

  // Name, user (and the state when stat was unreadable) from status, with cmdline when the
  // name rule needs it or `cmdline` already holds it.
  const auto finish = [&](const ProcessFiles::Files& f, ProcessRecord& p, const std::string& comm,
                          const std::string* cmdline) {
    const int dfd = f.Dir;
    const bool statusOk =
        f.Status >= 0 ? readFrom(f.Status, statusText) : readAt(dfd, "status", statusText);
    const ProcStatus status = statusOk ? ParseProcStatus(statusText) : ProcStatus{};
    if (cmdline != nullptr) {
      p.Name = ProcessNameFrom(comm, status.Name, *cmdline);
    } else {
      p.Name = nameAt(dfd, comm, !comm.empty(), status, statusOk, buf).value_or("");
    }
    if (status.RealUID) {
      if (auto it = users.find(*status.RealUID); it != users.end()) p.User = it->second;
    }
    if (p.Status.empty() && comm.empty()) p.Status = std::string(ProcessStateName(status.State));
  };

  for (int32_t pid : pids) {
    const bool detailed = rd.Processes.size() < kProcessListLimit;
    ProcessFiles::Files f;
    bool statOk = false;
    if (files != nullptr) {
      if (auto held = files->Get(host, pid, false)) {
        f = *held;
        statOk = readFrom(f.Stat, buf);
        if (!statOk) {
          // The held process has ended; its PID may be a new process's by now.
          files->Drop(pid);
          f = files->Get(host, pid, false).value_or(ProcessFiles::Files{});
          statOk = readFrom(f.Stat, buf);
        }
      }
    }
    base::UniqueFd dir;
    if (f.Dir < 0) {
      dir = openProcDir(host, pid);
      if (!dir) continue;  // exited since the listing
      f.Dir = dir.Get();
      statOk = readAt(f.Dir, "stat", buf);
    }
    const int dfd = f.Dir;
    ProcessRecord p;
    p.PID = pid;
    std::string comm;
    bool kernelThread = false;
    if (statOk) {
      if (auto st = ParseProcStat(buf)) {
        kernelThread = st->KernelThread();
        comm = std::move(st->Comm) + '\n';
        p.Status = std::string(ProcessStateName(st->State));
        p.CPUPercent = ProcessCPUShare(clock, *st);
        const int64_t start = ProcessStartMs(clock, st->StartTicks);
        if (start > 0 && clock.NowMs > start) p.RunningSeconds = (clock.NowMs - start) / 1000;
        p.RSSBytes = st->RSSPages * clock.PageSize;
      }
    }
    p.MemoryPercent = ProcessMemoryShare(p.RSSBytes, clock.MemTotalBytes);
    // Another user's io file is private unless the agent runs as root: 0 then.
    if (f.Io >= 0 ? readFrom(f.Io, buf) : readAt(dfd, "io", buf)) {
      std::tie(p.ReadBytes, p.WriteBytes) = ParseProcIO(buf);
    }
    if (detailed && kernelThread) {
      // What status, cmdline and exe would say of a kernel thread follows from its stat:
      // the escaped name, user 0, no command line and no executable.
      const std::string_view name(comm.data(), comm.size() - 1);
      p.Name = ProcessNameFrom(comm, KernelThreadStatusName(name), {});
      if (auto it = users.find(0); it != users.end()) p.User = it->second;
    } else if (detailed) {
      if (files != nullptr && f.Stat >= 0) {
        // A listed process keeps its status and cmdline open too.
        f = files->Get(host, pid, true).value_or(f);
      }
      const bool haveCmdline =
          f.Cmdline >= 0 ? readFrom(f.Cmdline, scratch) : readAt(dfd, "cmdline", scratch);
      if (haveCmdline) p.Command = JoinCmdline(scratch);
      finish(f, p, comm, haveCmdline ? &scratch : nullptr);
      p.ExePath = readLinkAt(dfd, "exe");
    } else if (comm.size() >= 2 && comm.size() <= 15) {
      p.Name = comm.substr(0, comm.size() - 1);  // the name rule's first case
    }
    rd.Processes.push_back(std::move(p));
    comms.push_back(std::move(comm));
    complete.push_back(detailed);
  }

  // The leaders beyond the detailed list are shown too: complete them. The rankings are
  // the ones CollectProcessesTop makes of this same reading.
  if (rd.Processes.size() > kProcessListLimit) {
    const auto& procs = rd.Processes;
    const std::vector<size_t> ranked[] = {
        rankBy(procs, [](const ProcessRecord& p) { return p.CPUPercent; }),
        rankBy(procs, [](const ProcessRecord& p) { return p.MemoryPercent; }),
        rankBy(procs, [](const ProcessRecord& p) { return p.ReadBytes + p.WriteBytes; })};
    for (const auto& order : ranked) {
      for (size_t k = 0; k < std::min<size_t>(10, order.size()); ++k) {
        const size_t i = order[k];
        if (complete[i]) continue;
        complete[i] = true;
        ProcessRecord& p = rd.Processes[i];
        if (files != nullptr) {
          if (auto held = files->Get(host, p.PID, false)) {
            finish(*held, p, comms[i], nullptr);
            continue;
          }
        }
        const base::UniqueFd dir = openProcDir(host, p.PID);
        if (!dir) continue;
        finish(ProcessFiles::Files{.Dir = dir.Get()}, p, comms[i], nullptr);
      }
    }
  }
  return rd;
}

ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock) {
  std::unordered_map<uint32_t, std::string> users;
  if (auto passwd = host.ReadFile("/etc/passwd"); passwd.ok()) users = ParsePasswd(*passwd);
  return ReadProcesses(host, clock, users);
}

std::optional<std::string> ReadProcessName(const base::HostFs& host, int32_t pid) {
  const base::UniqueFd dir = openProcDir(host, pid);
  if (!dir) return std::nullopt;
  std::string comm, statusText, scratch;
  const bool commOk = readAt(dir.Get(), "comm", comm);
  const bool statusOk = readAt(dir.Get(), "status", statusText);
  ProcStatus status = statusOk ? ParseProcStatus(statusText) : ProcStatus{};
  return nameAt(dir.Get(), comm, commOk, status, statusOk, scratch);
}

r::ProcessesData CollectProcesses(const ProcessReading& reading) {
  r::ProcessesData d;
  if (!reading.Ok) return d;
  d.Total = static_cast<int32_t>(reading.Processes.size());
  d.Processes.emplace();
  const size_t n = std::min(reading.Processes.size(), kProcessListLimit);
  d.Processes->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const ProcessRecord& p = reading.Processes[i];
    r::ProcessInfo info;
    info.PID = p.PID;
    info.Name = p.Name;
    info.User = p.User;
    info.CPUPercent = base::Round2(p.CPUPercent);
    info.MemoryPercent = base::Round2(static_cast<double>(p.MemoryPercent));
    info.MemoryRSSBytes = p.RSSBytes;
    info.Status = p.Status;
    info.RunningSeconds = p.RunningSeconds;
    info.Command = p.Command;
    info.ExePath = p.ExePath;
    d.Processes->push_back(std::move(info));
  }
  return d;
}

ProcessTopResults CollectProcessesTop(const ProcessReading& reading) {
  ProcessTopResults t;
  if (!reading.Ok) return t;
  const auto& procs = reading.Processes;
  auto cpu = [](const ProcessRecord& p) { return p.CPUPercent; };
  auto mem = [](const ProcessRecord& p) { return p.MemoryPercent; };
  auto io = [](const ProcessRecord& p) { return p.ReadBytes + p.WriteBytes; };
  const auto byCPU = rankBy(procs, cpu);
  const auto byMemory = rankBy(procs, mem);
  if (!procs.empty()) {
    const auto byIO = rankBy(procs, io);
    t.TopCPU.emplace();
    t.TopMemory.emplace();
    t.TopIO.emplace();
    for (size_t i = 0; i < std::min<size_t>(10, procs.size()); ++i) {
      t.TopCPU->push_back(topEntry(procs[byCPU[i]]));
      t.TopMemory->push_back(topEntry(procs[byMemory[i]]));
      const ProcessRecord& p = procs[byIO[i]];
      if (p.ReadBytes != 0 || p.WriteBytes != 0) t.TopIO->push_back(ioEntry(p));
    }
  }
  for (size_t i = 0; i < std::min<size_t>(5, procs.size()); ++i) {
    t.CompactCPU.push_back(snapshotEntry(procs[byCPU[i]]));
    t.CompactMemory.push_back(snapshotEntry(procs[byMemory[i]]));
  }
  return t;
}

namespace {

ProcessResults resultsOf(const ProcessReading& reading) {
  ProcessResults res;
  res.Processes = CollectProcesses(reading);
  ProcessTopResults top = CollectProcessesTop(reading);
  res.TopCPU = std::move(top.TopCPU);
  res.TopMemory = std::move(top.TopMemory);
  res.TopIO = std::move(top.TopIO);
  res.CompactCPU = std::move(top.CompactCPU);
  res.CompactMemory = std::move(top.CompactMemory);
  return res;
}

}  // namespace

ProcessResults CollectAllProcesses(const base::Context&, const base::HostFs& host) {
  return resultsOf(ReadProcesses(host, ReadProcessClock(host)));
}

ProcessResults ProcessProbe::Collect(const base::Context&) {
  const base::HostFs& host = reads_->Host();
  return resultsOf(ReadProcesses(host, ReadProcessClock(*reads_), passwd_.Refresh(host), &files_));
}

}  // namespace tarnwick::collector
