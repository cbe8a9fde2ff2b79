#include "collector/probes/cpu.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <cstdlib>

#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

// A context that has already ended, so both usage samples fail at once.
base::Context Ended() {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

CpuTimes Times(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
  CpuTimes t;
  t.User = user;
  t.System = system;
  t.Idle = idle;
  t.Iowait = iowait;
  return t;
}

}  // namespace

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

TEST(CpuUsage, PerCpuSampleFailsWhenAProcessorComesOnline) {
  std::vector<CpuTimes> two = {Times(1, 1, 8), Times(1, 1, 8)};
  std::vector<CpuTimes> three = {Times(2, 1, 17), Times(6, 1, 13), Times(1, 1, 1)};
  EXPECT_FALSE(PerCpuShares(two, three));
  auto shares = PerCpuShares(two, {Times(2, 1, 17), Times(6, 1, 13)});
  ASSERT_TRUE(shares);
  EXPECT_EQ(*shares, (std::vector<double>{10, 50}));
  EXPECT_EQ(PerCpuShares({}, {}), std::vector<double>{});
}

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
    const auto d = CollectCPU(Ended(), FixtureHost(c.scenario));
    EXPECT_EQ(d.Model, c.model) << c.scenario;
    EXPECT_EQ(d.Cores, c.cores) << c.scenario;
    EXPECT_EQ(d.Threads, c.threads) << c.scenario;
    EXPECT_EQ(d.FrequencyMhz, c.mhz) << c.scenario;
  }
}

TEST(CollectCPU, EndedContextLeavesUsageEmptyButFillsTheRest) {
  const auto d = CollectCPU(Ended(), FixtureHost("x86-server"));
  EXPECT_EQ(d.UsagePercent, 0);
  EXPECT_FALSE(d.PerCoreUsage.has_value());
  EXPECT_EQ(d.Threads, 4);
  EXPECT_EQ(d.LoadAverage.OneMinute, 0.46);
  EXPECT_EQ(d.LoadAverage.FiveMinutes, 1);
  EXPECT_EQ(d.LoadAverage.FifteenMinutes, 2.5);
  EXPECT_FALSE(d.TemperatureCelsius.has_value());
}

TEST(CollectCPU, SamplesOverTwoSecondsOnAFixture) {
  // The fixture's counters never move, so both samples see no growth.
  const auto start = std::chrono::steady_clock::now();
  const auto d = CollectCPU(base::Context::Background(), FixtureHost("armv8-board"));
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
  const auto d = CollectCPU(Ended(), FixtureHost("container"));
  EXPECT_EQ(d.Threads, 1);
  EXPECT_EQ(d.Cores, 1);
  EXPECT_EQ(d.Model, "");
}

TEST(CollectCPU, NothingReadable) {
  const auto d = CollectCPU(Ended(), FixtureHost("thermal"));
  EXPECT_EQ(d.Model, "");
  EXPECT_EQ(d.Cores, 0);
  EXPECT_EQ(d.Threads, 0);
  EXPECT_EQ(d.FrequencyMhz, 0);
  EXPECT_EQ(d.LoadAverage.OneMinute, 0);
}

TEST(CollectCPU, RealHostMatchesTheKernel) {
  const auto d = CollectCPU(base::Context::Background(), base::HostFs());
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
