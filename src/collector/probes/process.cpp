// Processes from /proc: the list, the ranked lists and the compact samples.
#include "collector/probes/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "base/round.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::collector {

namespace {

// The name rule over an open process directory; nullopt when neither comm nor status
// could be read. cmdline is read only when the rule needs it.
std::optional<std::string> nameAt(int dirFd, std::string_view comm, bool commOk,
                                  const ProcStatus& status, bool statusOk, std::string& scratch) {
  // Yields nullopt only when both comm and status failed; with one of them readable the name rule
  // still gives a name, possibly empty.
  if (!commOk && !statusOk) return std::nullopt;
  // An unreadable comm counts as empty, so the rule falls through to the status name.
  if (!commOk) comm = {};
  std::string_view c = comm;
  if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
  // Mirrors the case in which ProcessNameFrom looks at cmdline: comm empty or over 14 characters,
  // and a status name of 15 or more. Any other case skips reading cmdline. For example, a
  // 15-character comm with a 15-character status name reads it.
  const bool needCmdline = (c.empty() || c.size() > 14) && status.Name.size() >= 15;
  std::string_view cmdline;
  if (needCmdline && ReadAt(dirFd, "cmdline", scratch)) cmdline = scratch;
  // comm is passed with its newline; ProcessNameFrom strips it itself.
  return ProcessNameFrom(comm, status.Name, cmdline);
}

// Shares are rounded to two places only here; the record keeps them unrounded for ranking.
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
  // Indexes into `procs`, which is in ascending PID order, so a stable sort on "greater than"
  // leaves tied processes in PID order. For example, CPU 5, 9, 5 at indexes 0, 1, 2 ranks as 1, 0,
  // 2.
  std::vector<size_t> idx(procs.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return key(procs[a]) > key(procs[b]); });
  return idx;
}

}  // namespace

ProcessClock ReadProcessClock(const SharedReadings& shared) {
  ProcessClock c;
  long ticks = ::sysconf(_SC_CLK_TCK);
  // When sysconf fails, the defaults of 100 ticks and 4096-byte pages stay.
  if (ticks > 0) c.TicksPerSecond = ticks;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) c.PageSize = static_cast<uint64_t>(page);
  // Boot time in seconds becomes ms; without it BootMs stays 0 and every start time reads 0.
  if (shared.Boot.Btime) c.BootMs = *shared.Boot.Btime * 1000;
  c.MemTotalBytes = shared.MemTotal().value_or(0);
  c.NowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return c;
}

int64_t ProcessStartMs(const ProcessClock& clock, uint64_t startTicks) {
  if (clock.BootMs <= 0 || clock.TicksPerSecond <= 0) return 0;
  // Multiplies before dividing to keep sub-second ticks. For example, BootMs 1000000, 250 ticks at
  // 100 per second gives 1000000 + 2500 = 1002500.
  return clock.BootMs +
         static_cast<int64_t>(startTicks * 1000 / static_cast<uint64_t>(clock.TicksPerSecond));
}

double ProcessCPUShare(const ProcessClock& clock, const ProcStat& stat) {
  const int64_t start = ProcessStartMs(clock, stat.StartTicks);
  if (start <= 0) return 0;
  const double elapsed = static_cast<double>(clock.NowMs - start) / 1000.0;
  if (elapsed <= 0) return 0;
  // User, system and block-I/O wait ticks over the whole life. For example, 300 + 100 + 0 ticks at
  // 100 per second is 4 s busy; over 8 s elapsed that is 50 percent. Threads running at once can
  // push it over 100.
  const double busy = static_cast<double>(stat.UserTicks + stat.SystemTicks + stat.BlockIOTicks) /
                      static_cast<double>(clock.TicksPerSecond);
  return 100.0 * busy / elapsed;
}

float ProcessMemoryShare(uint64_t rssBytes, uint64_t totalBytes) {
  if (totalBytes == 0) return 0;
  return 100.0f * static_cast<float>(rssBytes) / static_cast<float>(totalBytes);
}

ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock,
                             const std::unordered_map<uint32_t, std::string>& users,
                             ProcessFiles* files) {
  return ReadProcesses(host, clock, users, ListProcessIds(host), files);
}

ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock,
                             const std::unordered_map<uint32_t, std::string>& users,
                             const ProcessIds& listed, ProcessFiles* files) {
  // A fixture tree is read by path each time; nothing is held for it.
  if (!host.IsRealHost()) files = nullptr;
  // Let go of the processes this reading did not ask for, whatever way it ends.
  struct Sweeper {
    ProcessFiles* files;
    ~Sweeper() {
      if (files != nullptr) files->Sweep();
    }
  } sweeper{files};
  ProcessReading rd;
  if (!listed) return rd;
  rd.Ok = true;
  const std::vector<int32_t>& pids = *listed;

  // The comm file's text (stat holds the same bytes), kept for the leaders completed below;
  // empty when stat could not be read.
  std::vector<std::string> comms;
  // complete[i] is true once record i has its whole name and user.
  std::vector<bool> complete;
  rd.Processes.reserve(pids.size());
  comms.reserve(pids.size());
  complete.reserve(pids.size());
  // Buffers are reused for every process to spare allocations in each collection.
  std::string statusText, buf, scratch;

  // Name, user (and the state when stat was unreadable) from status, with cmdline when the
  // name rule needs it or `cmdline` already holds it.
  const auto finish = [&](const ProcessFiles::Files& f, ProcessRecord& p, const std::string& comm,
                          const std::string* cmdline) {
    const int dfd = f.Dir;
    const bool statusOk =
        f.Status >= 0 ? ReadFrom(f.Status, statusText) : ReadAt(dfd, "status", statusText);
    const ProcStatus status = statusOk ? ParseProcStatus(statusText) : ProcStatus{};
    if (cmdline != nullptr) {
      p.Name = ProcessNameFrom(comm, status.Name, *cmdline);
    } else {
      // comm is empty exactly when stat was not read or not parsed, so that stands for an
      // unreadable comm.
      p.Name = nameAt(dfd, comm, !comm.empty(), status, statusOk, buf).value_or("");
    }
    if (status.RealUID) {
      if (auto it = users.find(*status.RealUID); it != users.end()) p.User = it->second;
    }
    // Only when stat gave no state; an unknown state letter with a readable stat leaves Status
    // empty.
    if (p.Status.empty() && comm.empty()) p.Status = std::string(ProcessStateName(status.State));
  };

  for (int32_t pid : pids) {
    // The first kProcessListLimit records kept, not PIDs: processes that vanished are skipped and
    // do not count.
    const bool detailed = rd.Processes.size() < kProcessListLimit;
    ProcessFiles::Files f;
    bool statOk = false;
    if (files != nullptr) {
      // Only the directory, stat and io are held here; status and cmdline are added below for
      // detailed processes.
      if (auto held = files->Get(host, pid, false)) {
        f = *held;
        statOk = ReadFrom(f.Stat, buf);
        if (!statOk) {
          // The held process has ended; its PID may be a new process's by now.
          files->Drop(pid);
          // Get opens the PID by path again. If it cannot, all fields are -1 and the block below
          // opens the directory unheld.
          f = files->Get(host, pid, false).value_or(ProcessFiles::Files{});
          statOk = ReadFrom(f.Stat, buf);
        }
      }
    }
    // Owns the directory only for a process that is not held, closing it at the end of this
    // iteration.
    base::UniqueFd dir;
    if (f.Dir < 0) {
      dir = OpenProcDir(host, pid);
      if (!dir) continue;  // exited since the listing
      f.Dir = dir.Get();
      statOk = ReadAt(f.Dir, "stat", buf);
    }
    const int dfd = f.Dir;
    ProcessRecord p;
    p.PID = pid;
    std::string comm;
    bool kernelThread = false;
    if (statOk) {
      if (auto st = ParseProcStat(buf)) {
        kernelThread = st->KernelThread();
        // The newline restores the comm file's text, which the name rule strips. An empty comm
        // later means stat gave nothing.
        comm = std::move(st->Comm) + '\n';
        p.Status = std::string(ProcessStateName(st->State));
        p.CPUPercent = ProcessCPUShare(clock, *st);
        const int64_t start = ProcessStartMs(clock, st->StartTicks);
        // Left 0 when the start is unknown or not yet in the past by NowMs.
        if (start > 0 && clock.NowMs > start) p.RunningSeconds = (clock.NowMs - start) / 1000;
        p.RSSBytes = st->RSSPages * clock.PageSize;
      }
    }
    p.MemoryPercent = ProcessMemoryShare(p.RSSBytes, clock.MemTotalBytes);
    // Another user's io file is private unless the agent runs as root: 0 then.
    if (f.Io >= 0 ? ReadFrom(f.Io, buf) : ReadAt(dfd, "io", buf)) {
      std::tie(p.ReadBytes, p.WriteBytes) = ParseProcIO(buf);
    }
    if (detailed && kernelThread) {
      // What status, cmdline and exe would say of a kernel thread follows from its stat:
      // the escaped name, user 0, no command line and no executable.
      const std::string_view name(comm.data(), comm.size() - 1);
      p.Name = ProcessNameFrom(comm, KernelThreadStatusName(name), {});
      if (auto it = users.find(0); it != users.end()) p.User = it->second;
    } else if (detailed) {
      // f.Stat >= 0 only when the process is held; value_or keeps the current files when the
      // budget is spent.
      if (files != nullptr && f.Stat >= 0) {
        // A listed process keeps its status and cmdline open too.
        f = files->Get(host, pid, true).value_or(f);
      }
      const bool haveCmdline =
          f.Cmdline >= 0 ? ReadFrom(f.Cmdline, scratch) : ReadAt(dfd, "cmdline", scratch);
      if (haveCmdline) p.Command = JoinCmdline(scratch);
      finish(f, p, comm, haveCmdline ? &scratch : nullptr);
      p.ExePath = ReadLinkAt(dfd, "exe");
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
    // The same keys and stable ordering as CollectProcessesTop, so its top ten in each list are
    // exactly the ones completed here.
    const std::vector<size_t> ranked[] = {
        rankBy(procs, [](const ProcessRecord& p) { return p.CPUPercent; }),
        rankBy(procs, [](const ProcessRecord& p) { return p.MemoryPercent; }),
        rankBy(procs, [](const ProcessRecord& p) { return p.ReadBytes + p.WriteBytes; })};
    for (const auto& order : ranked) {
      for (size_t k = 0; k < std::min<size_t>(10, order.size()); ++k) {
        const size_t i = order[k];
        // Skips detailed records and leaders already completed by an earlier ranking.
        if (complete[i]) continue;
        complete[i] = true;
        ProcessRecord& p = rd.Processes[i];
        if (files != nullptr) {
          if (auto held = files->Get(host, p.PID, false)) {
            finish(*held, p, comms[i], nullptr);
            continue;
          }
        }
        const base::UniqueFd dir = OpenProcDir(host, p.PID);
        if (!dir) continue;
        // Only the directory is given; status and cmdline are read by name through it.
        finish(ProcessFiles::Files{.Dir = dir.Get()}, p, comms[i], nullptr);
      }
    }
  }
  return rd;
}

ProcessReading ReadProcesses(const base::HostFs& host, const ProcessClock& clock) {
  std::unordered_map<uint32_t, std::string> users;
  // Without a readable /etc/passwd the map is empty and every User stays empty.
  if (auto passwd = host.ReadFile("/etc/passwd"); passwd.ok()) users = ParsePasswd(*passwd);
  return ReadProcesses(host, clock, users);
}

std::optional<std::string> ReadProcessName(const base::HostFs& host, int32_t pid) {
  const base::UniqueFd dir = OpenProcDir(host, pid);
  if (!dir) return std::nullopt;
  std::string comm, statusText, scratch;
  // Reads the comm file itself, as no stat is parsed on this path.
  const bool commOk = ReadAt(dir.Get(), "comm", comm);
  const bool statusOk = ReadAt(dir.Get(), "status", statusText);
  ProcStatus status = statusOk ? ParseProcStatus(statusText) : ProcStatus{};
  return nameAt(dir.Get(), comm, commOk, status, statusOk, scratch);
}

r::ProcessesData CollectProcesses(const ProcessReading& reading) {
  r::ProcessesData d;
  if (!reading.Ok) return d;
  // The total counts every process read, beyond the detailed list's cap.
  d.Total = static_cast<int32_t>(reading.Processes.size());
  d.Processes.emplace();
  // The first n records, which are the lowest PIDs read.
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
  // With no processes the three top lists stay absent; the compact lists below are still set, but
  // empty.
  if (!procs.empty()) {
    const auto byIO = rankBy(procs, io);
    t.TopCPU.emplace();
    t.TopMemory.emplace();
    t.TopIO.emplace();
    for (size_t i = 0; i < std::min<size_t>(10, procs.size()); ++i) {
      t.TopCPU->push_back(topEntry(procs[byCPU[i]]));
      t.TopMemory->push_back(topEntry(procs[byMemory[i]]));
      const ProcessRecord& p = procs[byIO[i]];
      // Processes with no I/O are left out, so TopIO may hold fewer than ten.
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

ProcessResults ProcessProbe::Collect(const base::Context&, const SharedReadings& shared,
                                     const ProcessIds& pids) {
  // passwd_ reads the file again only when its stamp changes; files_ keeps descriptors from one
  // collection to the next.
  return resultsOf(
      ReadProcesses(host_, ReadProcessClock(shared), passwd_.Refresh(host_), pids, &files_));
}

}  // namespace tarnwick::collector
