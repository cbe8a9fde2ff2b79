/*
 * Tests the memory probe from its parsers up: ParseMeminfo turns meminfo text into byte counts,
 * ParseZoneinfoLow sums zone low watermarks, and BuildMemoryData and SetSwap derive the record's
 * figures from those values. CollectMemory joins them over a host's files and shared readings, and
 * is checked against fixture hosts and, on the machine running the test, against sysinfo(2). The
 * cases give their expected figures as worked numbers, so a change to any formula shows up as a
 * mismatch.
 */
#include "collector/probes/memory.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "collector/probes/host_reads.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

const base::Context kCtx = base::Context::Background();

// The memory probe over readings taken afresh from `host`.
records::MemoryData collectMemory(const base::Context& ctx, const base::HostFs& host) {
  // HostReads::Once holds nothing between calls, so each call sees the host's files as they are at
  // that moment.
  return CollectMemory(ctx, host, HostReads::Once(ctx, host));
}

}  // namespace

TEST(Meminfo, ParsesKilobytesIntoBytes) {
  // Each kept figure is multiplied by 1024; a line without a name-and-number shape, or one whose
  // name the record does not use, is skipped rather than failing the parse.
  auto m = ParseMeminfo(
      "MemTotal:       24683584 kB\nMemFree: 100 kB\nHugePages_Total:       0\n"
      "Active(file):     144620 kB\nbroken line\nA: b: c\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("MemTotal"), 24683584ull * 1024);
  EXPECT_EQ(m->at("Active(file)"), 144620ull * 1024);
  EXPECT_FALSE(m->contains("HugePages_Total"));  // not a figure the memory record uses
}

TEST(Meminfo, NonNumericValueOnAUsedLineFailsTheParse) {
  // Only lines the record uses have their numbers checked: a bad or negative value there fails the
  // whole parse, while junk on another line, or empty text, still parses.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"garbage MemFree", "MemTotal: 100 kB\nMemFree: lots kB\n", false},
      {"negative Cached", "MemTotal: 100 kB\nCached: -5 kB\n", false},
      {"garbage on an unused line", "MemTotal: 100 kB\nDirty: ??? kB\n", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMeminfo(c.text).has_value(), c.ok) << c.name;
}

TEST(Meminfo, ZoneinfoLowWatermarks) {
  auto host = FixtureHost("zoneinfo-estimate");
  auto text = host.ReadFile("/proc/zoneinfo");
  ASSERT_TRUE(text.ok());
  // The three zones' low watermarks are in pages; a low line whose value is not a number makes the
  // parse fail.
  EXPECT_EQ(ParseZoneinfoLow(*text), 17u + 2000 + 3000);
  EXPECT_FALSE(ParseZoneinfoLow("        low      x\n"));
}

TEST(MemoryData, FiguresFromMeminfo) {
  constexpr uint64_t kB = 1024;
  struct Case {
    const char* name;
    // Cached in the record is Cached plus SReclaimable, 307200000 + 51200000 = 358400000, and
    // Buffers is kept apart from it.
    MeminfoValues m;
    // The low watermark in bytes; the kernel estimate is used only when the file lines are present
    // too, so the second case, which has a low value but no file lines, still gives free + cached
    // = 204800000 + 358400000 = 563200000.
    std::optional<uint64_t> low;
    // Used is total − free − buffers − cached, floored at zero: 1024000000 − 204800000 − 51200000
    // − 358400000 = 409600000, and 100 − 90 − 20 in the overlap case gives 0 instead of wrapping.
    uint64_t used, available, cached;
    // Used over total times 100, kept to two decimals (1 kB of 3 kB gives 33.33), and 0 when there
    // is no total.
    double percent;
  } cases[] = {
      {"with MemAvailable",
       {{"MemTotal", 1000000 * kB},
        {"MemFree", 200000 * kB},
        {"MemAvailable", 600000 * kB},
        {"Buffers", 50000 * kB},
        {"Cached", 300000 * kB},
        {"SReclaimable", 50000 * kB}},
       std::nullopt,
       409600000,
       614400000,
       358400000,
       40},
      {"no MemAvailable, no file lines: cached + free",
       {{"MemTotal", 1000000 * kB},
        {"MemFree", 200000 * kB},
        {"Buffers", 50000 * kB},
        {"Cached", 300000 * kB},
        {"SReclaimable", 50000 * kB}},
       20549632,
       409600000,
       563200000,
       358400000,
       40},
      {"no MemAvailable, kernel estimate",
       {{"MemTotal", 1000000 * kB},
        {"MemFree", 200000 * kB},
        {"Buffers", 50000 * kB},
        {"Cached", 300000 * kB},
        {"Active(file)", 100000 * kB},
        {"Inactive(file)", 150000 * kB},
        {"SReclaimable", 50000 * kB}},
       20549632,
       409600000,
       // free 204800000 − low, file 256000000 − low, slab 51200000 − low: low is under
       // half of each, so each loses all of it.
       450351104,
       358400000,
       40},
      {"estimate never below zero",
       {{"MemTotal", 100 * kB},
        {"MemFree", 1 * kB},
        {"Active(file)", 0},
        {"Inactive(file)", 0},
        {"SReclaimable", 0}},
       1000 * kB,
       99 * kB,
       0,
       0,
       99},
      {"one third",
       {{"MemTotal", 3 * kB}, {"MemFree", 2 * kB}},
       std::nullopt,
       1 * kB,
       2 * kB,
       0,
       33.33},
      {"counters that overlap do not wrap",
       {{"MemTotal", 100 * kB}, {"MemFree", 90 * kB}, {"Cached", 20 * kB}},
       std::nullopt,
       0,
       110 * kB,
       20 * kB,
       0},
      {"no total", {}, std::nullopt, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A missing MemTotal gives an all-zero record.
    const auto d = BuildMemoryData(c.m, c.low);
    EXPECT_EQ(d.UsedBytes, c.used) << c.name;
    EXPECT_EQ(d.AvailableBytes, c.available) << c.name;
    EXPECT_EQ(d.CachedBytes, c.cached) << c.name;
    EXPECT_EQ(d.UsagePercent, c.percent) << c.name;
  }
}

TEST(MemoryData, Swap) {
  struct Case {
    const char* name;
    uint64_t total, free, used;
    double percent;
  } cases[] = {
      {"1 GiB with 256 MiB free", 1ull << 30, 256ull << 20, 805306368, 75},
      {"no swap", 0, 0, 0, 0},
      {"free above total does not wrap", 100, 200, 0, 0},
  };
  for (const auto& c : cases) {
    r::MemoryData d;
    // Used is total − free, floored at zero: 1073741824 − 268435456 = 805306368, which is 75% of
    // the total; no swap gives 0% rather than a division by zero.
    SetSwap(d, c.total, c.free);
    EXPECT_EQ(d.SwapTotalBytes, c.total) << c.name;
    EXPECT_EQ(d.SwapFreeBytes, c.free) << c.name;
    EXPECT_EQ(d.SwapUsedBytes, c.used) << c.name;
    EXPECT_EQ(d.SwapUsagePercent, c.percent) << c.name;
  }
}

TEST(CollectMemory, Fixtures) {
  const auto server = collectMemory(kCtx, FixtureHost("x86-server"));
  // The fixture's meminfo gives the same figures as the first BuildMemoryData case, so the results
  // match it.
  EXPECT_EQ(server.TotalBytes, 1024000000u);
  EXPECT_EQ(server.FreeBytes, 204800000u);
  EXPECT_EQ(server.AvailableBytes, 614400000u);
  EXPECT_EQ(server.CachedBytes, 358400000u);
  EXPECT_EQ(server.UsedBytes, 409600000u);
  EXPECT_EQ(server.UsagePercent, 40);
  EXPECT_EQ(server.SwapTotalBytes, 1073741824u);
  EXPECT_EQ(server.SwapUsedBytes, 805306368u);
  EXPECT_EQ(server.SwapUsagePercent, 75);

  // Without MemAvailable the figure falls back to free + cached, as in the second case.
  EXPECT_EQ(collectMemory(kCtx, FixtureHost("no-memavailable")).AvailableBytes, 563200000u);

  // A host whose readings hold no memory figures gives a zero record, swap included.
  const auto none = collectMemory(kCtx, FixtureHost("thermal"));
  EXPECT_EQ(none.TotalBytes, 0u);
  EXPECT_EQ(none.UsagePercent, 0);
  EXPECT_EQ(none.SwapTotalBytes, 0u);
}

TEST(CollectMemory, KernelEstimateFromZoneinfoWatermarks) {
  // The fixture's zones have low watermarks of 17, 2000 and 3000 pages.
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "figures worked out for 4 KiB pages";
  // low = 5017 pages = 20549632 bytes; free 204800000, file 256000000 and slab 51200000
  // each lose all of it, since it is under half of each.
  EXPECT_EQ(collectMemory(kCtx, FixtureHost("zoneinfo-estimate")).AvailableBytes, 450351104u);
}

TEST(CollectMemory, RealHostMatchesSysinfo) {
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  const auto d = collectMemory(kCtx, base::HostFs());
  // MemTotal is exactly sysinfo's totalram; the swap figures come from sysinfo itself.
  EXPECT_EQ(d.TotalBytes, static_cast<uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_EQ(d.SwapTotalBytes, static_cast<uint64_t>(si.totalswap) * si.mem_unit);
  // On a running machine some memory is in use, but never all of it, so used and percent lie
  // strictly inside their bounds.
  EXPECT_GT(d.UsedBytes, 0u);
  EXPECT_LE(d.UsedBytes, d.TotalBytes);
  EXPECT_GT(d.UsagePercent, 0);
  EXPECT_LT(d.UsagePercent, 100);
  // Free memory moves between the two readings; a wide margin is enough to catch a unit
  // error.
  const double sysFree = static_cast<double>(si.freeram) * si.mem_unit;
  EXPECT_NEAR(static_cast<double>(d.FreeBytes), sysFree, sysFree * 0.1 + 64e6);
}
