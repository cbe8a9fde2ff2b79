/*
 * Tests the process probe from its parsers up to whole collections. Parsers for a process's stat,
 * status, io and cmdline files, passwd, boot time and task counts are checked on literal text;
 * ProcessClock values turn tick counts into CPU shares, start times and running seconds;
 * ReadProcesses builds records that CollectProcesses lists and CollectProcessesTop ranks. Fixture
 * trees give exact expected JSON, temporary trees check limits and the caches of PasswdNames and
 * ProcessLister, and the real host checks this process, forked children, kernel threads and
 * descriptors held open by ProcessFiles.
 */
#include "collector/probes/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "collector/probes/host_reads.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/sockets.hpp"
#include "collector/probes/system.hpp"
#include "records/json.hpp"
#include "support/test_support.hpp"

namespace tarnwick::collector {
namespace {

namespace fs = std::filesystem;

// Fixture root with six processes, among them one whose name holds parentheses and one whose io
// entry is a directory.
const base::HostFs kProcHost{TARNWICK_FIXTURES "/proc-host"};

// The clock of `host` from readings taken afresh.
ProcessClock clockOf(const base::HostFs& host) {
  // Derives the clock (ticks per second, page size, boot time, total memory, now) from a one-off
  // snapshot of the host's shared readings.
  return ReadProcessClock(HostReads::Once(base::Context::Background(), host));
}

// One collection of a new process probe over `host`.
ProcessResults collectAll(const base::HostFs& host) {
  // A new ProcessProbe per call, so nothing held by a probe object carries over between
  // collections; the pid list is listed afresh from the same root.
  const auto ctx = base::Context::Background();
  return ProcessProbe(host).Collect(ctx, HostReads::Once(ctx, host), ListProcessIds(host));
}

// The fixture's boot time (btime 1700000000) and 10,000 s later.
ProcessClock fixtureClock() {
  // Round numbers that make the expected shares easy to trace: 100 ticks per second makes a tick
  // 10 ms, total memory is 1,024,000,000 bytes, and now is exactly 10,000 s after boot.
  ProcessClock c;
  c.TicksPerSecond = 100;
  c.PageSize = 4096;
  c.BootMs = 1700000000000;
  c.MemTotalBytes = 1000000ull * 1024;
  c.NowMs = c.BootMs + 10000 * 1000;
  return c;
}

// Builds a stat line of `fields` words, all "0" except pid 7, the name in parentheses, state S and
// the values at zero-based words 13 (user ticks), 14 (system ticks), 21 (start ticks) and 41
// (block I/O delay ticks), which are fields 14, 15, 22 and 42 of the proc(5) layout; with 41
// fields or fewer the block I/O value is left out.
std::string statLine(const std::string& comm, uint64_t utime, uint64_t stime, uint64_t start,
                     uint64_t blkio, size_t fields = 52) {
  std::vector<std::string> f(fields, "0");
  f[0] = "7";
  f[1] = "(" + comm + ")";
  f[2] = "S";
  f[13] = std::to_string(utime);
  f[14] = std::to_string(stime);
  f[21] = std::to_string(start);
  if (fields > 41) f[41] = std::to_string(blkio);
  std::string out;
  for (const auto& s : f) out += s + " ";
  return out + "\n";
}

TEST(ProcessTest, ParsesStatAfterTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    ProcStat want;
  };
  std::string rss = statLine("bash", 10, 20, 30, 40);
  {
    // Field 24 is the 22nd blank-separated word after "7 (bash) S ".
    size_t at = rss.find(") ") + 2;
    // Starting at word 3, the state, each pass moves past one blank, so 21 passes reach the start
    // of word 24, whose single "0" then becomes "77".
    for (int i = 3; i < 24; ++i) at = rss.find(' ', at) + 1;
    rss.replace(at, 1, "77");
  }
  // Words are counted after the last ")", so a name holding blanks and parentheses stays whole; a
  // line cut before field 42 still parses with block I/O 0, while a line too short for the needed
  // fields, or one with no parenthesis, gives nullopt.
  const Case cases[] = {
      {"plain", statLine("bash", 10, 20, 30, 40), true, {10, 20, 30, 40, "bash", 'S', 0}},
      {"resident pages", rss, true, {10, 20, 30, 40, "bash", 'S', 77}},
      {"name with blanks and parentheses",
       statLine("a) b (c", 1, 2, 3, 4),
       true,
       {1, 2, 3, 4, "a) b (c", 'S', 0}},
      {"empty name", statLine("", 1, 2, 3, 4), true, {1, 2, 3, 4, "", 'S', 0}},
      {"old kernel without field 42",
       statLine("x", 1, 2, 3, 4, 30),
       true,
       {1, 2, 3, 0, "x", 'S', 0}},
      {"too short", "7 (x) S 1 2 3\n", false, {}},
      {"no parenthesis", "7 x S 1 2 3", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got->UserTicks, c.want.UserTicks) << c.name;
    EXPECT_EQ(got->SystemTicks, c.want.SystemTicks) << c.name;
    EXPECT_EQ(got->StartTicks, c.want.StartTicks) << c.name;
    EXPECT_EQ(got->BlockIOTicks, c.want.BlockIOTicks) << c.name;
    EXPECT_EQ(got->Comm, c.want.Comm) << c.name;
    EXPECT_EQ(got->State, c.want.State) << c.name;
    EXPECT_EQ(got->RSSPages, c.want.RSSPages) << c.name;
  }
}

TEST(ProcessTest, ParsesStatusIoAndCmdline) {
  // Name is trimmed of surrounding blanks and tabs, State is the first letter on its line, and
  // RealUID is the first of the Uid columns; missing lines leave an empty name, state 0 and no
  // uid.
  ProcStatus s = ParseProcStatus("Name:\t  nginx \t\nState:\tZ (zombie)\nUid:\t33\t0\t0\t0\n");
  EXPECT_EQ(s.Name, "nginx");
  EXPECT_EQ(s.State, 'Z');
  EXPECT_EQ(s.RealUID, 33u) << "the real uid, not the effective one";
  ProcStatus empty = ParseProcStatus("Umask:\t0022\n");
  EXPECT_EQ(empty.Name, "");
  EXPECT_EQ(empty.State, 0);
  EXPECT_FALSE(empty.RealUID.has_value());

  // Only rchar and wchar are returned, as a (read, write) pair; other io counters are ignored and
  // missing ones read 0.
  EXPECT_EQ(ParseProcIO("rchar: 10\nwchar: 20\nread_bytes: 99\n"),
            std::make_pair(uint64_t{10}, uint64_t{20}));
  EXPECT_EQ(ParseProcIO("syscr: 1\n"), std::make_pair(uint64_t{0}, uint64_t{0}));

  struct Case {
    std::string raw;
    const char* want;
  };
  // NULs become single blanks, runs of them collapse into one, trailing ones vanish, and text
  // without a NUL passes through as is.
  const Case cmdlines[] = {
      {std::string("python3\0-m\0http.server\0\0", 24), "python3 -m http.server"},
      {std::string("a\0\0b\0", 5), "a b"},
      {"", ""},
      {std::string("\0", 1), ""},
      {"no-nul", "no-nul"}};
  for (const Case& c : cmdlines) EXPECT_EQ(JoinCmdline(c.raw), c.want) << c.want;
}

TEST(ProcessTest, NameRule) {
  struct Case {
    const char* name;
    std::string comm, status, cmdline;
    const char* want;
  };
  // The kernel keeps at most 15 characters of comm, so a 15-character comm may be cut: then
  // argv[0]'s base name is used when it begins with that comm, otherwise comm stands. A shorter
  // comm is taken as is, its newline dropped. An empty comm falls back to the trimmed status name,
  // which gives way to argv[0] when long (the 17-character case) but not for the 4-character
  // "bash".
  const Case cases[] = {
      {"short comm", "sshd\n", "sshd", std::string("/usr/sbin/sshd\0-D\0", 18), "sshd"},
      {"14 characters still comm", "abcdefghijklmn\n", "x", "", "abcdefghijklmn"},
      {"15 characters take argv[0]'s base name", "systemd-journal\n", "systemd-journal",
       std::string("/lib/systemd/systemd-journald\0", 30), "systemd-journald"},
      {"argv[0] not beginning with the name", "systemd-journal\n", "systemd-journal",
       std::string("/usr/bin/other\0", 15), "systemd-journal"},
      {"no command line", "systemd-journal\n", "systemd-journal", "", "systemd-journal"},
      {"empty comm uses the status name", "", "\t kworker/0:1 ", "", "kworker/0:1"},
      {"short status name is kept even with argv[0]", "", "bash",
       std::string("/bin/bash-extra\0", 16), "bash"},
      {"bare argv[0]", "", "averyverylongname", std::string("averyverylongname2\0", 19),
       "averyverylongname2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessNameFrom(c.comm, c.status, c.cmdline), c.want) << c.name;
  }
}

TEST(ProcessTest, StateLetters) {
  struct Case {
    char letter;
    const char* want;
  };
  // Each letter maps to a fixed word, with D and U both "blocked" and T and t both "stop"; X, x
  // and 0 give the empty string.
  const Case cases[] = {{'R', "running"}, {'S', "sleep"},  {'D', "blocked"}, {'U', "blocked"},
                        {'T', "stop"},    {'t', "stop"},   {'Z', "zombie"},  {'I', "idle"},
                        {'W', "wait"},    {'L', "lock"},   {'A', "daemon"},  {'E', "detached"},
                        {'O', "orphan"},  {'Y', "system"}, {'X', ""},        {'x', ""},
                        {0, ""}};
  for (const Case& c : cases) EXPECT_EQ(ProcessStateName(c.letter), c.want) << c.letter;
}

TEST(ProcessTest, PasswdBootTimeAndMemTotal) {
  // The "#" line and the line without fields are skipped, keys are uids, and for a uid listed
  // twice the first name is kept, so 7 maps to u1.
  auto users = ParsePasswd("root:x:0:0::/root:/bin/sh\n#x:x:5:5\nbad line\nu1:x:7:7\nu2:x:7:7\n");
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], "root");
  EXPECT_EQ(users[7], "u1") << "first entry wins";

  // Boot time and total memory come from the system and memory probes' parsers.
  EXPECT_EQ(ParseBtime("cpu 1 2 3\nbtime 1700000000\n"), 1700000000);
  EXPECT_FALSE(ParseBtime("cpu 1 2 3\n").has_value());
  // Meminfo values given in kB come back in bytes: 2048 kB is 2,097,152.
  EXPECT_EQ(ParseMeminfo("MemTotal:  2048 kB\nMemFree: 1 kB\n")->at("MemTotal"), 2048u * 1024);
  EXPECT_FALSE(ParseMeminfo("MemFree: 1 kB\n")->contains("MemTotal"));

  // On the fixture the clock holds boot time in milliseconds (btime seconds × 1000) and MemTotal
  // in bytes; ticks per second is only required to be positive.
  ProcessClock c = clockOf(kProcHost);
  EXPECT_EQ(c.BootMs, 1700000000000);
  EXPECT_EQ(c.MemTotalBytes, 1000000u * 1024);
  EXPECT_GT(c.TicksPerSecond, 0);
}

TEST(ProcessTest, PasswdIsReadAgainOnlyWhenItChanges) {
  // A directory named after this process's pid keeps concurrent runs apart, and it is cleared
  // first in case a previous run left it behind.
  const fs::path root =
      fs::temp_directory_path() / ("tarnwick-passwd-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  const base::HostFs host(root.string());
  PasswdNames names;
  // A missing file gives no names and doesn't count as a read.
  EXPECT_TRUE(names.Refresh(host).empty()) << "no file, no names";
  EXPECT_EQ(names.Reads(), 0);

  std::ofstream(root / "etc/passwd") << "root:x:0:0::/root:/bin/sh\n";
  EXPECT_EQ(names.Refresh(host).at(0), "root");
  EXPECT_EQ(names.Refresh(host).at(0), "root");
  // Reads counts actual file reads; an unchanged file is answered from the cached map.
  EXPECT_EQ(names.Reads(), 1) << "unchanged: not read again";

  // A new user (the size changes) is seen on the next refresh.
  std::ofstream(root / "etc/passwd", std::ios::app) << "alice:x:1000:1000::/home/alice:/bin/sh\n";
  EXPECT_EQ(names.Refresh(host).at(1000), "alice");
  EXPECT_EQ(names.Reads(), 2);

  // Same size, another name: the modification time tells.
  const auto before = fs::last_write_time(root / "etc/passwd");
  std::ofstream(root / "etc/passwd") << "toor:x:0:0::/root:/bin/sh\n"
                                     << "alice:x:1000:1000::/home/alice:/bin/sh\n";
  // The rewrite keeps the size ("root" and "toor" are equally long) and could fall within the same
  // timestamp, so the modification time is pushed 1 s later to make the change visible.
  fs::last_write_time(root / "etc/passwd", before + std::chrono::seconds(1));
  EXPECT_EQ(names.Refresh(host).at(0), "toor");
  EXPECT_EQ(names.Reads(), 3);

  fs::remove(root / "etc/passwd");
  // Once the file is gone the cached names go too.
  EXPECT_TRUE(names.Refresh(host).empty());
  fs::remove_all(root);
}

TEST(ProcessTest, LifetimeShares) {
  const ProcessClock clock = fixtureClock();
  struct Case {
    const char* name;
    ProcStat stat;
    double want;
  };
  // With the fixed clock (now 10,000 s after boot, 100 ticks/s): a start of 980,000 ticks is 9,800
  // s, so the process has lived 200 s, and 5,000 + 5,000 ticks are 100 s of CPU, giving 50. In the
  // second row the first, second and fourth values (1,000,000 + 900,000 + 100,000 ticks = 20,000
  // s) over 10,000 s of life give 200. No life yet, or a start after now, gives 0.
  const Case cases[] = {
      // Started 200 s ago, 100 s of CPU.
      {"one second in two", {5000, 5000, 980000, 0, "", 0, 0}, 50},
      {"two cores all its life", {1000000, 900000, 0, 100000, "", 0, 0}, 200},
      {"started now", {10, 10, 1000000, 0, "", 0, 0}, 0},
      {"clock behind the start", {10, 10, 2000000, 0, "", 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ProcessCPUShare(clock, c.stat), c.want, 1e-9) << c.name;
  }
  // Without a boot time the process's age can't be known, so the share is 0.
  ProcessClock noBoot = clock;
  noBoot.BootMs = 0;
  EXPECT_EQ(ProcessCPUShare(noBoot, {5000, 5000, 0, 0, "", 0, 0}), 0);

  // Start is boot plus ticks × 1000 / ticks per second: 150 ticks are 1,500 ms.
  EXPECT_EQ(ProcessStartMs(clock, 150), clock.BootMs + 1500);
  EXPECT_EQ(ProcessStartMs(clock, 1), clock.BootMs + 10) << "integer division";
  // RSS over total memory, as a percent: 128,000,000 of 1,024,000,000 bytes is 12.5; a zero total
  // gives 0 instead of a division.
  EXPECT_FLOAT_EQ(ProcessMemoryShare(128000000, 1024000000), 12.5f);
  EXPECT_EQ(ProcessMemoryShare(1, 0), 0.0f);
}

TEST(ProcessTest, ReadsTheFixtureProcesses) {
  // Records come in increasing pid order. exe_path is left out of the JSON when empty, an unknown
  // uid gives user "" and an unknown state letter status "". running_seconds is now minus start,
  // so pid 1000 started 200 s ago; its memory_percent 0.4 is 4,096,000 of 1,024,000,000 bytes.
  ProcessReading rd = ReadProcesses(kProcHost, fixtureClock());
  ASSERT_TRUE(rd.Ok);
  r::ProcessesData d = CollectProcesses(rd);
  EXPECT_EQ(records::ToJson(d),
            R"({"total":6,"processes":[)"
            R"({"pid":1,"name":"systemd","user":"root","cpu_percent":200,"memory_percent":12.5,)"
            R"("memory_rss_bytes":128000000,"status":"sleep","running_seconds":10000,)"
            R"("command":"/sbin/init splash","exe_path":"/usr/lib/systemd/systemd"},)"
            R"({"pid":2,"name":"kthreadd","user":"root","cpu_percent":0,"memory_percent":0,)"
            R"("memory_rss_bytes":0,"status":"sleep","running_seconds":10000,"command":""},)"
            R"({"pid":3,"name":"rcu_gp","user":"root","cpu_percent":0,"memory_percent":0,)"
            R"("memory_rss_bytes":0,"status":"idle","running_seconds":10000,"command":""},)"
            R"({"pid":42,"name":"systemd-journald","user":"root","cpu_percent":1,)"
            R"("memory_percent":1,"memory_rss_bytes":10240000,"status":"sleep",)"
            R"("running_seconds":9500,"command":"/lib/systemd/systemd-journald",)"
            R"("exe_path":"/usr/lib/systemd/systemd-journald"},)"
            R"({"pid":1000,"name":"python3","user":"alice","cpu_percent":50,"memory_percent":0.4,)"
            R"("memory_rss_bytes":4096000,"status":"running","running_seconds":200,)"
            R"("command":"python3 -m http.server","exe_path":"/usr/bin/python3.11"},)"
            R"({"pid":1001,"name":"a) b (c","user":"","cpu_percent":0,"memory_percent":0,)"
            R"("memory_rss_bytes":4096,"status":"","running_seconds":10000,"command":""}]})");
  // The unreadable io (a directory here, a private file in life) reads as no I/O.
  EXPECT_EQ(rd.Processes[3].ReadBytes, 0u);
  // Processes[4] is pid 1000, whose rchar and wchar become its read and write bytes.
  EXPECT_EQ(rd.Processes[4].ReadBytes, 1000000u);
  EXPECT_EQ(rd.Processes[4].WriteBytes, 2000u);
}

TEST(ProcessTest, RanksTheFixtureProcesses) {
  // Each ranking sorts by its share, highest first, with equal shares left in pid order (2, 3 and
  // 1001 all at 0 CPU); in memory 1001's 4,096 bytes put it ahead of 2 and 3. TopIO keeps only
  // processes with read or write bytes, and the compact lists stop at five entries and omit the
  // user, as the JSON below shows.
  ProcessTopResults t = CollectProcessesTop(ReadProcesses(kProcHost, fixtureClock()));
  auto pids = [](const auto& list) {
    std::vector<int32_t> out;
    for (const auto& e : list) out.push_back(e.PID);
    return out;
  };
  ASSERT_TRUE(t.TopCPU && t.TopMemory && t.TopIO);
  EXPECT_EQ(pids(*t.TopCPU), (std::vector<int32_t>{1, 1000, 42, 2, 3, 1001}));
  EXPECT_EQ(pids(*t.TopMemory), (std::vector<int32_t>{1, 42, 1000, 1001, 2, 3}));
  EXPECT_EQ(pids(*t.TopIO), (std::vector<int32_t>{1000, 1})) << "no I/O, no entry";
  EXPECT_EQ(pids(t.CompactCPU), (std::vector<int32_t>{1, 1000, 42, 2, 3}));
  EXPECT_EQ(pids(t.CompactMemory), (std::vector<int32_t>{1, 42, 1000, 1001, 2}));
  EXPECT_EQ(
      records::ToJson((*t.TopCPU)[1]),
      R"({"pid":1000,"name":"python3","cpu_percent":50,"memory_percent":0.4,"user":"alice"})");
  EXPECT_EQ(
      records::ToJson((*t.TopIO)[0]),
      R"({"pid":1000,"name":"python3","read_bytes":1000000,"write_bytes":2000,"user":"alice"})");
  EXPECT_EQ(records::ToJson(t.CompactCPU[0]),
            R"({"pid":1,"name":"systemd","cpu_percent":200,"memory_percent":12.5})");
}

// Fills just the fields the rankings read; the name is "p" followed by the pid.
ProcessRecord rec(int32_t pid, double cpu, float mem, uint64_t rd, uint64_t wr) {
  ProcessRecord p;
  p.PID = pid;
  p.Name = "p" + std::to_string(pid);
  p.CPUPercent = cpu;
  p.MemoryPercent = mem;
  p.ReadBytes = rd;
  p.WriteBytes = wr;
  return p;
}

TEST(ProcessTest, RankingLimitsAndEmptyCases) {
  ProcessReading many{true, {}};
  // CPU grows with the pid while memory shrinks with it (pid 1 has 12, pid 12 has 1), so the two
  // rankings put opposite ends first.
  for (int32_t i = 1; i <= 12; ++i) many.Processes.push_back(rec(i, i, 13.0f - i, 0, 0));
  many.Processes[4].WriteBytes = 1;  // pid 5 did a little I/O
  ProcessTopResults t = CollectProcessesTop(many);
  // Full rankings hold at most ten entries and compact ones five.
  EXPECT_EQ(t.TopCPU->size(), 10u);
  EXPECT_EQ(t.TopCPU->front().PID, 12);
  EXPECT_EQ(t.TopMemory->front().PID, 1);
  ASSERT_EQ(t.TopIO->size(), 1u);
  EXPECT_EQ(t.TopIO->front().PID, 5);
  EXPECT_EQ(t.CompactCPU.size(), 5u);
  EXPECT_EQ(t.CompactMemory.size(), 5u);

  // With no processes the rankings are absent rather than empty, while the compact lists are empty
  // vectors.
  ProcessTopResults none = CollectProcessesTop(ProcessReading{true, {}});
  EXPECT_FALSE(none.TopCPU.has_value());
  EXPECT_FALSE(none.TopMemory.has_value());
  EXPECT_FALSE(none.TopIO.has_value());
  EXPECT_TRUE(none.CompactCPU.empty());
  r::ProcessesData emptyList = CollectProcesses(ProcessReading{true, {}});
  EXPECT_EQ(records::ToJson(emptyList), R"({"total":0,"processes":[]})");
  // A failed reading (Ok false) gives a null list and an Ok reading with no processes an empty
  // one; total is 0 in both.
  EXPECT_EQ(records::ToJson(CollectProcesses(ProcessReading{})), R"({"total":0,"processes":null})");
}

TEST(ProcessTest, SharesAreRoundedInEveryRecord) {
  // Rounding to two decimals applies to every output shape: 12.3456 becomes 12.35, and 0.125,
  // exact in float, rounds up to 0.13.
  ProcessReading rd{true, {rec(1, 12.3456, 0.125f, 0, 0)}};
  r::ProcessesData d = CollectProcesses(rd);
  ProcessTopResults t = CollectProcessesTop(rd);
  EXPECT_EQ((*d.Processes)[0].CPUPercent, 12.35);
  EXPECT_EQ((*d.Processes)[0].MemoryPercent, 0.13);
  EXPECT_EQ((*t.TopCPU)[0].CPUPercent, 12.35);
  EXPECT_EQ((*t.TopMemory)[0].MemoryPercent, 0.13);
  EXPECT_EQ(t.CompactCPU[0].CPUPercent, 12.35);
  EXPECT_EQ(t.CompactMemory[0].MemoryPercent, 0.13);
}

// A throw-away /proc of `n` minimal processes.
class TempProc {
 public:
  // Process i gets pid 3i and name "p" followed by i, so pids and names differ; each stat line is
  // all zeros after the state.
  explicit TempProc(int n) {
    root_ = fs::temp_directory_path() / ("tarnwick-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (int i = 1; i <= n; ++i) {
      fs::create_directories(root_ / "proc" / std::to_string(i * 3));
      std::ofstream(root_ / "proc" / std::to_string(i * 3) / "stat")
          << i * 3 << " (p" << i << ") S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    }
  }
  ~TempProc() { fs::remove_all(root_); }
  base::HostFs Host() const { return base::HostFs{root_.string()}; }

 private:
  fs::path root_;
};

TEST(ProcessTest, ListHoldsTheLowest200Pids) {
  // 350 processes exceed the list's cap: Total counts all 350, the list keeps the 200 lowest pids,
  // 3 through 600 (200 × 3), and the last is named p200.
  TempProc proc(350);
  ProcessResults res = collectAll(proc.Host());
  EXPECT_EQ(res.Processes.Total, 350);
  ASSERT_TRUE(res.Processes.Processes.has_value());
  ASSERT_EQ(res.Processes.Processes->size(), 200u);
  EXPECT_EQ(res.Processes.Processes->front().PID, 3);
  EXPECT_EQ(res.Processes.Processes->back().PID, 600);
  EXPECT_EQ(res.Processes.Processes->back().Name, "p200");
  ASSERT_TRUE(res.TopCPU.has_value());
  EXPECT_EQ(res.TopCPU->size(), 10u);
}

TEST(ProcessTest, UnlistableProcGivesNullLists) {
  // A root without a listable process directory gives total 0 and absent lists, not empty ones.
  ProcessResults res = collectAll(base::HostFs{"/nonexistent"});
  EXPECT_EQ(res.Processes.Total, 0);
  EXPECT_FALSE(res.Processes.Processes.has_value());
  EXPECT_FALSE(res.TopCPU.has_value());
  EXPECT_FALSE(res.TopIO.has_value());
}

TEST(ProcessTest, OwnerNameLookup) {
  const base::HostFs netHost{TARNWICK_FIXTURES "/net-host"};
  EXPECT_EQ(ReadProcessName(netHost, 300), "dnsmasq");
  EXPECT_EQ(ReadProcessName(netHost, 400), "noaccess") << "status name without comm";
  EXPECT_FALSE(ReadProcessName(netHost, 999).has_value());
  // ReadProcessName applies the same name rule as a full reading, so pid 42 gets systemd-journald
  // as in the fixture JSON.
  EXPECT_EQ(ReadProcessName(kProcHost, 42), "systemd-journald");
}

TEST(ProcessTest, FindsItselfOnTheRealHost) {
  ProcessResults res = collectAll(base::HostFs{});
  ASSERT_TRUE(res.Processes.Processes.has_value());
  EXPECT_GT(res.Processes.Total, 0);
  // The reading itself is searched, since the collected list holds only the lowest 200 pids.
  const ProcessReading rd = ReadProcesses(base::HostFs{}, clockOf(base::HostFs{}));
  const int32_t self = ::getpid();
  auto it = std::find_if(rd.Processes.begin(), rd.Processes.end(),
                         [&](const ProcessRecord& p) { return p.PID == self; });
  ASSERT_NE(it, rd.Processes.end());
  EXPECT_EQ(it->Name, "probes_test");
  EXPECT_GT(it->RSSBytes, 0u);
  EXPECT_GT(it->ReadBytes, 0u) << "reading /proc counts as rchar";
}

// Kernel threads are not read beyond stat and io: what status, cmdline and exe would have
// said must follow from stat. Checked against every kernel thread this host shows. A
// workqueue worker's name follows the work it runs, so its status is compared with the stat
// read just before and after it, and its record's name is not compared.
TEST(ProcessTest, KernelThreadsReadAsTheirFilesSay) {
  constexpr uint64_t kWorkqueueWorker = 0x20;  // PF_WQ_WORKER
  const auto slurp = [](const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  // Yields a stat only when the stat marks a kernel thread, so user processes and vanished pids
  // drop out.
  const auto kernelStat = [&](int32_t pid) -> std::optional<ProcStat> {
    auto st = ParseProcStat(slurp("/proc/" + std::to_string(pid) + "/stat"));
    if (!st || !st->KernelThread()) return std::nullopt;
    return st;
  };
  const base::HostFs host{};
  // Only uid 0 is named, and every checked record must show it as root.
  const std::unordered_map<uint32_t, std::string> users{{0, "root"}};
  const ProcessReading rd = ReadProcesses(host, clockOf(host), users);
  int checked = 0;
  for (const ProcessRecord& p : rd.Processes) {
    const std::string dir = "/proc/" + std::to_string(p.PID);
    const auto st = kernelStat(p.PID);
    const std::string status = slurp(dir + "/status"), cmdline = slurp(dir + "/cmdline");
    // Reading stat again after status and cmdline catches a thread that renamed or ended in
    // between; such pids are skipped along with an empty status.
    const auto after = kernelStat(p.PID);
    if (!st || !after || after->Comm != st->Comm || status.empty()) continue;
    const ProcStatus s = ParseProcStatus(status);
    // The probe's prediction of status's Name from comm is compared with the real file.
    EXPECT_EQ(KernelThreadStatusName(st->Comm), s.Name) << p.PID;
    if ((st->Flags & kWorkqueueWorker) == 0) {
      EXPECT_EQ(p.Name, ProcessNameFrom(st->Comm + "\n", s.Name, cmdline)) << p.PID;
    }
    EXPECT_EQ(s.RealUID, 0u) << p.PID;
    EXPECT_EQ(p.User, "root") << p.PID;
    EXPECT_EQ(cmdline, "") << p.PID;
    EXPECT_EQ(p.Command, "") << p.PID;
    EXPECT_EQ(p.ExePath, "") << p.PID;
    char target[64];
    // readlink failing shows the thread has no exe link, matching its empty ExePath.
    EXPECT_LT(::readlink((dir + "/exe").c_str(), target, sizeof target), 0) << p.PID;
    ++checked;
  }
  // With no kernel thread checked the test would prove nothing, so it reports a skip rather than a
  // pass.
  if (checked == 0) GTEST_SKIP() << "no kernel threads visible here";
}

// Starts `sleep 60` in its own process; the caller kills and reaps it.
pid_t startSleeper() {
  // The child runs sleep; if execl fails it leaves through _exit(127), which skips the exit
  // handlers and static destructors it copied from the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Points into rd, so the pointer is valid only while rd lives; nullptr when the pid is absent.
const ProcessRecord* findPid(const ProcessReading& rd, int32_t pid) {
  for (const ProcessRecord& p : rd.Processes) {
    if (p.PID == pid) return &p;
  }
  return nullptr;
}

TEST(ProcessTest, TaskCountsFromStatAndLoadavg) {
  // stat's "processes" line counts forks since boot and loadavg's fourth field is running/total
  // tasks, so these give {4321, 140}.
  const std::string stat =
      "cpu  1 2 3 4\nintr 5 0 0 7\nctxt 90\nbtime 1700000000\nprocesses 4321\n"
      "procs_running 2\n";
  struct Case {
    const char* name;
    std::string stat, loadavg;
    std::optional<TaskCounts> want;
  };
  // The key must be exactly "processes", both numbers must parse, the task field needs its slash,
  // and a loadavg with fewer than four fields fails; any failure gives nullopt.
  const Case cases[] = {
      {"both counts", stat, "0.10 0.20 0.30 2/140 9876\n", TaskCounts{4321, 140}},
      {"no processes line", "cpu  1 2 3 4\nbtime 1\n", "0.1 0.2 0.3 1/140 5\n", std::nullopt},
      {"a longer name is not it", "cpu 1\nprocessesx 9\nprocesses 8\n", "0 0 0 1/3 4",
       TaskCounts{8, 3}},
      {"forks not a number", "cpu 1\nprocesses many\n", "0 0 0 1/3 4", std::nullopt},
      {"tasks without a slash", stat, "0.10 0.20 0.30 140 9876\n", std::nullopt},
      {"tasks not a number", stat, "0.10 0.20 0.30 2/x 9876\n", std::nullopt},
      {"short loadavg", stat, "0.10 0.20\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTaskCounts(c.stat, c.loadavg), c.want) << c.name;
  }
}

// A /proc tree whose processes and task counts the test sets.
struct CountedProc {
  testing::TempDir root;
  CountedProc() { fs::create_directories(root / "proc"); }
  // Writes only the lines ParseTaskCounts reads: the fork count in stat and running/total in
  // loadavg.
  void counts(uint64_t forks, uint64_t tasks) {
    testing::WriteFile(root / "proc/stat",
                       "cpu  1 2 3 4\nprocesses " + std::to_string(forks) + "\n");
    testing::WriteFile(root / "proc/loadavg", "0 0 0 1/" + std::to_string(tasks) + " 1\n");
  }
  // Makes or removes an empty directory for the pid, enough for it to be listed.
  void process(int pid, bool present) {
    const std::string dir = root / ("proc/" + std::to_string(pid));
    if (present) {
      fs::create_directories(dir);
    } else {
      fs::remove_all(dir);
    }
  }
};

TEST(ProcessTest, ListerListsAgainOnlyWhenATaskCameOrWent) {
  CountedProc proc;
  proc.counts(100, 2);
  proc.process(1, true);
  proc.process(7, true);
  // The lister lists the directory again only when the fork count or task total differs from its
  // last listing; Listings counts real listings.
  ProcessLister lister{base::HostFs(proc.root.path().string())};
  EXPECT_EQ(lister.List(), (std::vector<int32_t>{1, 7}));
  EXPECT_EQ(lister.Listings(), 1);

  // Counts unchanged: the last listing stands, without a new one.
  EXPECT_EQ(lister.List(), (std::vector<int32_t>{1, 7}));
  EXPECT_EQ(lister.Listings(), 1);

  struct Step {
    const char* name;
    uint64_t forks, tasks;
    int add, remove;
    std::vector<int32_t> want;
  };
  // The last step keeps the task total at 2 but moves the fork count to 102, which alone forces a
  // new listing that finds 12 in place of 9.
  const Step steps[] = {
      {"a fork", 101, 3, 9, 0, {1, 7, 9}},
      {"a task reaped", 101, 2, 0, 7, {1, 9}},
      {"one came as one went", 102, 2, 12, 9, {1, 12}},
  };
  int listings = 1;
  for (const Step& s : steps) {
    if (s.add != 0) proc.process(s.add, true);
    if (s.remove != 0) proc.process(s.remove, false);
    // Only a change in these counts makes List look again; a directory change alone would go
    // unseen.
    proc.counts(s.forks, s.tasks);
    EXPECT_EQ(lister.List(), s.want) << s.name;
    EXPECT_EQ(lister.Listings(), ++listings) << s.name;
  }

  // Without the counts every call lists.
  fs::remove(proc.root / "proc/loadavg");
  lister.List();
  lister.List();
  EXPECT_EQ(lister.Listings(), listings + 2);
}

TEST(ProcessTest, ListerSeesAChildComeAndGoOnTheRealHost) {
  ProcessLister lister{base::HostFs{}};
  const auto has = [](const ProcessIds& ids, pid_t pid) {
    return ids && std::binary_search(ids->begin(), ids->end(), pid);
  };
  ASSERT_TRUE(lister.List().has_value());
  // The child pauses until killed, so it is present from fork until the kill.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(has(lister.List(), child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(has(lister.List(), child));
}

TEST(ProcessTest, HeldFilesReadWhatFreshOnesRead) {
  const base::HostFs host{};
  // The map names this process's uid "me", which every compared record must show as its user.
  const std::unordered_map<uint32_t, std::string> users{{::getuid(), "me"}};
  const pid_t a = startSleeper(), b = startSleeper();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Until exec has happened the children are still probes_test, and until they sleep
  // their counters move.
  const auto settled = [&](pid_t pid) {
    // Reads stat and io back to back; a child counts as settled once it is named sleep, its state
    // is S and both files are unchanged across a 20 ms pause.
    const auto read = [&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::ifstream io("/proc/" + std::to_string(pid) + "/io");
      std::stringstream both;
      both << stat.rdbuf() << io.rdbuf();
      return both.str();
    };
    const std::string before = read();
    ::usleep(20000);
    return ReadProcessName(host, pid) == "sleep" && before.find(") S ") != std::string::npos &&
           read() == before;
  };
  // Up to 100 tries of at least 20 ms each; if the children never settle, the comparisons below
  // still run.
  for (int i = 0; i < 100 && !(settled(a) && settled(b)); ++i) {
  }
  // The pair is made after the sleepers were forked, so only this process holds it and its owner
  // list can be exactly this pid.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

  ProcessFiles all;         // room for every process
  ProcessFiles few(3 * 2);  // room for two processes
  ProcessFiles none(0);     // holds nothing
  // In three rounds the first fills the held descriptors and the later ones read through them;
  // round 2 also sees a held process end.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      // A held process ends: its files read nothing and are let go.
      ::kill(a, SIGKILL);
      ::waitpid(a, nullptr, 0);
    }
    const ProcessClock clock = clockOf(host);
    const ProcessReading fresh = ReadProcesses(host, clock, users);
    for (ProcessFiles* files : {&all, &few, &none}) {
      const ProcessReading held = ReadProcesses(host, clock, users, files);
      ASSERT_TRUE(held.Ok);
      // The held count stays within each cap: 6 for few, 0 for none and five per listed process
      // for all.
      EXPECT_LE(files->Held(), files == &few    ? 6u
                               : files == &none ? 0u
                                                : 5u * held.Processes.size());
      for (pid_t pid : {a, b, ::getpid()}) {
        const ProcessRecord* want = findPid(fresh, pid);
        const ProcessRecord* got = findPid(held, pid);
        ASSERT_EQ(got == nullptr, want == nullptr) << "round " << round << " pid " << pid;
        if (want == nullptr) continue;
        EXPECT_EQ(got->Name, want->Name) << pid;
        EXPECT_EQ(got->User, "me") << pid;
        EXPECT_EQ(got->Command, want->Command) << pid;
        EXPECT_EQ(got->ExePath, want->ExePath) << pid;
        // The two readings are taken at slightly different times, so running seconds are compared
        // in tens.
        EXPECT_EQ(got->RunningSeconds / 10, want->RunningSeconds / 10) << pid;
        // This process's own state, RSS and read bytes change while it reads, so those are
        // compared only for the sleepers.
        if (pid != ::getpid()) {
          EXPECT_EQ(got->Status, want->Status) << pid;
          EXPECT_EQ(got->RSSBytes, want->RSSBytes) << pid;
          EXPECT_EQ(got->ReadBytes, want->ReadBytes) << pid;
        }
      }
      // Once a is killed and reaped in round 2 it must be missing from the held reading too.
      EXPECT_EQ(findPid(held, a) == nullptr, round == 2);
    }
    EXPECT_GT(all.Held(), 0u);
    // The held descriptors are never taken for sockets, and this process's socket is
    // still found among the others.
    struct stat st {};
    ASSERT_EQ(::fstat(sv[0], &st), 0);
    // Socket inodes map to the pids holding them, and sv[0]'s inode must list this pid alone.
    const SocketOwners owners = ScanSocketOwners(host);
    const auto it = owners.find(st.st_ino);
    ASSERT_NE(it, owners.end());
    EXPECT_EQ(it->second, std::vector<int32_t>{::getpid()});
  }
  ::kill(b, SIGKILL);
  ::waitpid(b, nullptr, 0);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace tarnwick::collector
