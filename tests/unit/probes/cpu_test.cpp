/*
 * Tests the CPU probe and its parsers: /proc/stat counter lines, busy shares between two readings,
 * /proc/cpuinfo blocks, sysfs CPU lists, load averages and physical core counts. Most cases run on
 * FixtureHost scenarios, each a HostFs that reads fixture files for its scenario. CollectCPU takes
 * a context, a host and readings from HostReads::Once; with a cancelled context both usage samples
 * fail at once, so most probe tests check the other fields without waiting. One test reads the
 * real machine and compares with get_nprocs and getloadavg.
 */
#include "collector/probes/cpu.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdlib>

#include "collector/probes/host_reads.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

// The CPU probe over readings taken afresh from `host`.
records::CPUData collectCPU(const base::Context& ctx, const base::HostFs& host) {
  // Takes one fresh set of readings per call, so each case starts from its own host.
  return CollectCPU(ctx, host, HostReads::Once(ctx, host));
}

// A context that has already ended, so both usage samples fail at once.
base::Context Ended() {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

// Unset counters are expected to compare as zero, as the parsed lines with zeros require.
CpuTimes Times(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
  CpuTimes t;
  t.User = user;
  t.System = system;
  t.Idle = idle;
  t.Iowait = iowait;
  return t;
}

}  // namespace

// A line needs a "cpu" or "cpuN" key and at least four counters; the first eight are kept in
// order, missing ones count as zero and the last two of ten are dropped. Any non-number, including
// a negative value, rejects the line.
TEST(CpuStat, ParsesProcessorLines) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<CpuTimes> want;
  } cases[] = {
      {"ten counters, guest not added", "cpu  10 1 5 100 3 2 4 7 50 9",
       CpuTimes{10, 1, 5, 100, 3, 2, 4, 7}},
      {"old kernel with four counters", "cpu0 1 2 3 4", CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}},
      {"too few counters", "cpu 1 2 3", std::nullopt},
      {"not a number", "cpu 1 2 x 4 5", std::nullopt},
      {"negative", "cpu 1 2 -3 4 5", std::nullopt},
      {"not a cpu line", "intr 1 2 3 4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuLine(c.line), c.want) << c.name;
}

// StatTotal reads only the "cpu" line; StatPerCpu keeps numbered lines in file order, so with cpu1
// absent there are two entries, not three. One bad per-CPU line fails the whole list, and a total
// line with three counters fails the total.
TEST(CpuStat, TotalAndPerCpuLines) {
  const char* stat =
      "cpu  4 0 4 20 0 0 0 0 0 0\ncpu0 2 0 2 10 0 0 0 0 0 0\ncpu2 2 0 2 10 0 0 0 0 0 0\n"
      "intr 5 5\nbtime 1\n";
  EXPECT_EQ(StatTotal(stat), Times(4, 4, 20));
  auto per = StatPerCpu(stat);
  ASSERT_TRUE(per);
  EXPECT_EQ(per->size(), 2u);  // cpu1 offline: two entries, numbered by position
  EXPECT_EQ(CountCpuLinesInStat(stat), 2);
  EXPECT_FALSE(StatTotal("intr 1 2\ncpu 1 2 3 4\n"));
  EXPECT_FALSE(StatPerCpu("cpu 1 2 3 4\ncpu0 1 2 x 4\n"));
}

// The share is non-idle growth over total growth, with iowait counted as idle. "normal": busy +25
// of total +100 gives 25; "iowait": busy 50 of 100 gives 50. No growth gives 0. Busy growth with
// no total growth gives 100, and idle going backwards (busy +100, total +20) is capped at 100.
TEST(CpuUsage, BusyShare) {
  struct Case {
    const char* name;
    CpuTimes before, after;
    double want;
  } cases[] = {
      {"no growth", Times(10, 10, 80), Times(10, 10, 80), 0},
      {"only idle grew", Times(10, 10, 80), Times(10, 10, 180), 0},
      {"busy grew, total did not", Times(10, 10, 80), Times(20, 10, 70), 100},
      {"normal", Times(10, 10, 80), Times(35, 10, 155), 25},
      {"iowait counts as idle", Times(0, 0, 0, 0), Times(50, 0, 25, 25), 50},
      {"idle went backwards", Times(10, 10, 80), Times(110, 10, 0), 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BusyShare(c.before, c.after), c.want) << c.name;
}

// Readings pair by position, and differing counts fail the sample. Equal counts: busy +1 of total
// +10 gives 10, busy +5 of +10 gives 50. Two empty lists give an empty result, not a failure.
TEST(CpuUsage, PerCpuSampleFailsWhenAProcessorComesOnline) {
  std::vector<CpuTimes> two = {Times(1, 1, 8), Times(1, 1, 8)};
  std::vector<CpuTimes> three = {Times(2, 1, 17), Times(6, 1, 13), Times(1, 1, 1)};
  EXPECT_FALSE(PerCpuShares(two, three));
  auto shares = PerCpuShares(two, {Times(2, 1, 17), Times(6, 1, 13)});
  ASSERT_TRUE(shares);
  EXPECT_EQ(*shares, (std::vector<double>{10, 50}));
  EXPECT_EQ(PerCpuShares({}, {}), std::vector<double>{});
}

// Each scenario fixes model, core and thread counts and MHz as read from its files.
TEST(CollectCPU, FixtureBoards) {
  struct Case {
    const char* scenario;
    std::string model;
    int cores, threads;
    double mhz;
  } cases[] = {
      {"x86-server", "Intel(R) Xeon(R) Silver 4110 CPU @ 2.10GHz", 2, 4, 2100.46},
      // No topology files and no physical ids: cores fall back to the threads.
      {"armv7-board", "Cortex-A7", 4, 4, 0},
      {"armv8-board", "Cortex-A53", 4, 4, 1200},
      {"kvm-guest", "QEMU Virtual CPU version 2.5+", 2, 2, 2394.45},
  };
  for (const auto& c : cases) {
    const auto d = collectCPU(Ended(), FixtureHost(c.scenario));
    EXPECT_EQ(d.Model, c.model) << c.scenario;
    EXPECT_EQ(d.Cores, c.cores) << c.scenario;
    EXPECT_EQ(d.Threads, c.threads) << c.scenario;
    EXPECT_EQ(d.FrequencyMhz, c.mhz) << c.scenario;
  }
}

// Usage stays 0 and PerCoreUsage unset, while threads and load averages are still read.
TEST(CollectCPU, EndedContextLeavesUsageEmptyButFillsTheRest) {
  const auto d = collectCPU(Ended(), FixtureHost("x86-server"));
  EXPECT_EQ(d.UsagePercent, 0);
  EXPECT_FALSE(d.PerCoreUsage.has_value());
  EXPECT_EQ(d.Threads, 4);
  EXPECT_EQ(d.LoadAverage.OneMinute, 0.46);
  EXPECT_EQ(d.LoadAverage.FiveMinutes, 1);
  EXPECT_EQ(d.LoadAverage.FifteenMinutes, 2.5);
  EXPECT_FALSE(d.TemperatureCelsius.has_value());
}

// The time bound only checks that a live context's sampling ends; the fixture's counters do not
// move, so every share is 0.
TEST(CollectCPU, SamplesOverTwoSecondsOnAFixture) {
  // The fixture's counters never move, so both samples see no growth.
  const auto start = std::chrono::steady_clock::now();
  const auto d = collectCPU(base::Context::Background(), FixtureHost("armv8-board"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(d.UsagePercent, 0);
  ASSERT_TRUE(d.PerCoreUsage.has_value());
  ASSERT_EQ(d.PerCoreUsage->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*d.PerCoreUsage)[i].Core, i);
    EXPECT_EQ((*d.PerCoreUsage)[i].UsagePercent, 0);
  }
}

TEST(CollectCPU, LogicalCountFallsBackToProcStat) {
  // The container fixture has no cpuinfo: one cpuN line in /proc/stat.
  const auto d = collectCPU(Ended(), FixtureHost("container"));
  EXPECT_EQ(d.Threads, 1);
  EXPECT_EQ(d.Cores, 1);
  EXPECT_EQ(d.Model, "");
}

// With no source readable on this fixture, every field keeps its zero or empty value.
TEST(CollectCPU, NothingReadable) {
  const auto d = collectCPU(Ended(), FixtureHost("thermal"));
  EXPECT_EQ(d.Model, "");
  EXPECT_EQ(d.Cores, 0);
  EXPECT_EQ(d.Threads, 0);
  EXPECT_EQ(d.FrequencyMhz, 0);
  EXPECT_EQ(d.LoadAverage.OneMinute, 0);
}

// Thread and per-core counts must match the kernel's online processor count, and usage must stay
// within 0..100.
TEST(CollectCPU, RealHostMatchesTheKernel) {
  const auto d = collectCPU(base::Context::Background(), base::HostFs());
  EXPECT_EQ(d.Threads, get_nprocs());
  EXPECT_GE(d.Cores, 1);
  EXPECT_LE(d.Cores, d.Threads);
  EXPECT_GE(d.UsagePercent, 0);
  EXPECT_LE(d.UsagePercent, 100);
  ASSERT_TRUE(d.PerCoreUsage.has_value());
  EXPECT_EQ(static_cast<int>(d.PerCoreUsage->size()), get_nprocs());
  double loads[3];
  ASSERT_EQ(getloadavg(loads, 3), 3);
  // Loads move slowly; a wide margin covers the seconds between the two readings.
  EXPECT_NEAR(d.LoadAverage.FifteenMinutes, loads[2], 0.5);
}

// Each value rounds to the nearest hundredth: 0.456 gives 0.46.
TEST(LoadAverage, RoundsEachValueToTwoDecimals) {
  const auto l = MakeLoadAverage(0.456, 1.005, 2.5);
  EXPECT_EQ(l.OneMinute, 0.46);
  EXPECT_EQ(l.FiveMinutes, 1);  // 1.005 × 100 lies just below 100.5 in binary64
  EXPECT_EQ(l.FifteenMinutes, 2.5);
}

// Needs at least three numeric fields; the fields after them are optional.
TEST(LoadAverage, ParsesLoadavgText) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> one;
  } cases[] = {
      {"normal", "0.08 0.03 0.01 1/143 1234\n", 0.08},
      {"three fields only", "1 2 3", 1},
      {"too few fields", "0.08 0.03\n", std::nullopt},
      {"not a number", "x 0.03 0.01 1/143 1234\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLoadavg(c.text);
    ASSERT_EQ(got.has_value(), c.one.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->One, *c.one) << c.name;
    }
  }
}

// A missing loadavg under a fixture root gives no value, rather than a fallback that would read
// the real machine.
TEST(LoadAverage, NoSysinfoFallbackUnderAFixtureRoot) {
  EXPECT_FALSE(ReadLoadavg(FixtureHost("thermal")).has_value());
  auto l = ReadLoadavg(FixtureHost("x86-server"));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Fifteen, 2.5);
}

// Needs the "0x" prefix, matches hex digits in either case, and yields "Undefined" for unknown or
// malformed numbers.
TEST(CpuInfo, ArmPartNames) {
  struct Case {
    const char* part;
    const char* want;
  } cases[] = {
      {"0xc07", "Cortex-A7"},  {"0xc08", "Cortex-A8"},  {"0xc09", "Cortex-A9"},
      {"0xd03", "Cortex-A53"}, {"0xd08", "Cortex-A72"}, {"0xD08", "Cortex-A72"},
      {"0xd0b", "Cortex-A76"}, {"0x123", "Undefined"},  {"d03", "Undefined"},
      {"0x", "Undefined"},     {"", "Undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArmPartName(c.part), c.want) << c.part;
}

// Keys match in any letter case. A "Processor" line before the first numbered entry seeds the
// model; with implementer 0x41 the part name replaces it, other implementers keep the model name,
// and a later line in a block overwrites an earlier one.
TEST(CpuInfo, ModelNameRules) {
  struct Case {
    const char* name;
    const char* text;
    std::string model;
  } cases[] = {
      {"model name", "processor\t: 0\nmodel name\t: Intel Xeon\n", "Intel Xeon"},
      {"Model Name spelling", "processor : 0\nModel Name : Foo\n", "Foo"},
      {"cpu key", "processor : 0\ncpu : POWER9 (raw), altivec supported\n",
       "POWER9 (raw), altivec supported"},
      {"global Processor line seeds the block",
       "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nBogoMIPS : 38\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"ARM part replaces the model name",
       "processor : 0\nmodel name : ARMv7 Processor\nCPU implementer : 0x41\nCPU part : 0xc07\n",
       "Cortex-A7"},
      {"unknown ARM part", "processor : 0\nCPU implementer : 0x41\nCPU part : 0xfff\n",
       "Undefined"},
      {"other implementer keeps the name",
       "processor : 0\nmodel name : Kryo\nCPU implementer : 0x51\nCPU part : 0x801\n", "Kryo"},
      {"later line in a block overwrites", "processor : 0\nmodel name : A\nmodel name : B\n", "B"},
  };
  for (const auto& c : cases) {
    auto got = ParseCpuInfo(c.text);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->empty()) << c.name;
    EXPECT_EQ(got->front().Model, c.model) << c.name;
  }
}

// MHz comes from "cpu MHz", "cpu MHz dynamic" or "clock" with its unit stripped; an unparsable
// value leaves 0, while a non-numeric processor index fails the whole parse.
TEST(CpuInfo, FrequencyLines) {
  struct Case {
    const char* name;
    const char* text;
    double mhz;
  } cases[] = {
      {"cpu MHz", "processor : 0\ncpu MHz\t\t: 2599.998\n", 2599.998},
      {"clock with unit", "processor : 0\nclock : 1500.000000MHz\n", 1500},
      {"cpu MHz dynamic", "processor : 0\ncpu MHz dynamic : 5200\n", 5200},
      {"unparsable value ignored", "processor : 0\ncpu MHz : fast\n", 0},
      {"none", "processor : 0\n", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseCpuInfo(c.text);
    ASSERT_TRUE(got && !got->empty()) << c.name;
    EXPECT_EQ(got->front().Mhz, c.mhz) << c.name;
  }
  EXPECT_FALSE(ParseCpuInfo("processor : zero\n").has_value());
}

// Counts "processor" keys in any letter case with a numeric value; the ARM global line has text,
// so it is not counted.
TEST(CpuInfo, LogicalCount) {
  struct Case {
    const char* name;
    const char* text;
    int want;
  } cases[] = {
      {"two processors", "processor : 0\nprocessor : 1\n", 2},
      {"letter case ignored", "Processor : 0\nPROCESSOR : 1\n", 2},
      {"global ARM line is no processor", "Processor : ARMv7 rev 4\nprocessor : 0\n", 1},
      {"none", "model name : x\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CountLogicalFromCpuinfo(c.text), c.want) << c.name;
}

// Ranges and singles must rise strictly without overlap; a blank line gives an empty list, while a
// descending range, disorder, overlap, a non-number or a trailing comma rejects the whole list.
TEST(CpuList, ParsesSysfsLists) {
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"one range", "0-3\n", V{0, 1, 2, 3}},
      {"ranges and singles", "0,2-3,8\n", V{0, 2, 3, 8}},
      {"single", "5", V{5}},
      {"empty", "\n", V{}},
      {"descending range", "3-1\n", std::nullopt},
      {"out of order", "4,2\n", std::nullopt},
      {"overlap", "0-3,3\n", std::nullopt},
      {"not a number", "a-b\n", std::nullopt},
      {"trailing comma", "0,\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuList(c.text), c.want) << c.name;
}

// The cut leaves every line that shapes the first entry, whatever the layout of the file.
TEST(CpuInfo, SecondEntryCutKeepsTheFirstEntryWhole) {
  // The cut offset points just past the blank line ending the first entry. A second key spelt
  // another way, or one without its newline, gives no cut, so the whole text is parsed.
  struct Case {
    const char* name;
    std::string text;
    size_t want;  // npos: no second entry
  } cases[] = {
      {"two x86 entries", "processor\t: 0\nmodel name\t: A\n\nprocessor\t: 1\nmodel name\t: B\n",
       std::string("processor\t: 0\nmodel name\t: A\n\n").size()},
      {"one entry", "processor\t: 0\ncpu MHz\t\t: 2400.000\n\n", std::string::npos},
      {"second line not finished", "processor : 0\n\nprocessor : 1", std::string::npos},
      // Old ARM: one global Processor line, and a trailing section that still belongs to
      // the last (here the only) entry.
      {"global lines",
       "Processor\t: ARMv7\nprocessor\t: 0\n\nCPU implementer\t: 0x41\nCPU part\t: 0xc09\n",
       std::string::npos},
      {"key spelt otherwise", "processor : 0\nProcessor : 1\nPROCESSOR : 2\n", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = SecondCpuinfoEntryAt(c.text);
    EXPECT_EQ(at, c.want);
    // Without a cut both parses read the same text, so the equality check still holds.
    const std::string part = at == std::string::npos ? c.text : c.text.substr(0, at);
    const auto whole = ParseCpuInfo(c.text), first = ParseCpuInfo(part);
    ASSERT_TRUE(whole && first && !whole->empty() && !first->empty());
    EXPECT_EQ(first->front(), whole->front());
    if (at != std::string::npos) {
      EXPECT_EQ(first->size(), 1u);
    }
  }
}

// armv7-board has cpuinfo but no count source and gives 0; thermal gives no value.
TEST(PhysicalCores, SourcesInOrder) {
  struct Case {
    const char* scenario;
    std::optional<int> want;
  } cases[] = {
      {"armv8-board", 4},  // core_cpus_list
      {"x86-server", 2},   // thread_siblings_list: "0,2" and "1,3"
      {"kvm-guest", 2},    // "cpu cores" 1 on physical ids 0 and 1
      {"armv7-board", 0},  // no topology, no physical id
      {"thermal", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = FixtureHost(c.scenario);
    std::optional<std::vector<CpuInfoEntry>> entries;
    // entries stays empty when cpuinfo cannot be read.
    if (auto text = host.ReadFile("/proc/cpuinfo"); text.ok()) entries = ParseCpuInfo(*text);
    EXPECT_EQ(PhysicalCoreCount(host, entries), c.want) << c.scenario;
  }
}

// Cores count once per physical id: 8 for id 0, seen twice, plus 6 for id 1 makes 14.
TEST(PhysicalCores, CpuinfoSumCountsEachPhysicalIdOnce) {
  auto e = ParseCpuInfo(
      "processor : 0\nphysical id : 0\ncpu cores : 8\n"
      "processor : 1\nphysical id : 0\ncpu cores : 8\n"
      "processor : 2\nphysical id : 1\ncpu cores : 6\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(CountPhysicalFromCpuinfo(*e), 14);
}
