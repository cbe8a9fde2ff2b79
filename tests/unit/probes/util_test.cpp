/*
 * Tests the probe utilities that parse host text and read it through a `HostFs` root. These cover
 * load average rounding and parsing, the `/proc/cpuinfo` rules, physical core counting, time zone
 * naming, and uname and uptime. Fixture hosts from `FixtureHost` stand in for a real machine. The
 * time zone tests also read this machine's zone files and `TZ` variable.
 */
#include "collector/probes/util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

// Seconds since the epoch of a UTC calendar time.
std::time_t Utc(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  // Builds the civil date as `sys_days` plus hours. It is cast to the clock's own duration because
  // `to_time_t` takes a `system_clock` time point.
  const auto t = sys_days{year{y} / month{m} / day{d}} + hours{h};
  return system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
}

}  // namespace

TEST(LoadAverage, RoundsEachValueToTwoDecimals) {
  // Each value is multiplied by 100, rounded and divided back: for example 0.456 gives 45.6,
  // rounds to 46 and comes out as 0.46.
  const auto l = loadAverage(0.456, 1.005, 2.5);
  EXPECT_EQ(l.OneMinute, 0.46);
  EXPECT_EQ(l.FiveMinutes, 1);  // 1.005 × 100 lies just below 100.5 in binary64
  EXPECT_EQ(l.FifteenMinutes, 2.5);
}

// At least three numeric fields are needed. Anything after the third is ignored, and the first
// field becomes `One`.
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
    // `ASSERT_EQ` stops at the first case whose presence disagrees, so the value check only runs
    // on a matching result.
    auto got = ParseLoadavg(c.text);
    ASSERT_EQ(got.has_value(), c.one.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->One, *c.one) << c.name;
    }
  }
}

TEST(LoadAverage, NoSysinfoFallbackUnderAFixtureRoot) {
  // The thermal fixture has no load average file, and the test expects no value rather than
  // figures from `sysinfo`.
  EXPECT_FALSE(ReadLoadavg(FixtureHost("thermal")).has_value());
  auto l = ReadLoadavg(FixtureHost("x86-server"));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Fifteen, 2.5);
}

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
  // The test expects a case-insensitive hex lookup that needs the `0x` prefix. A missing prefix,
  // an empty string or an unknown part all give "Undefined".
  for (const auto& c : cases) EXPECT_EQ(ArmPartName(c.part), c.want) << c.part;
}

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
  // Only the first processor block is checked. The cases expect keys matched without regard to
  // letter case, and "cpu" accepted as a model key. They also expect a "Processor" line before any
  // block to seed the model. With implementer 0x41, the part name replaces the model name even
  // when unknown; any other implementer keeps the model name.
  for (const auto& c : cases) {
    auto got = ParseCpuInfo(c.text);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->empty()) << c.name;
    EXPECT_EQ(got->front().Model, c.model) << c.name;
  }
}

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
    // "clock" values may carry a trailing MHz unit. A value that does not parse leaves `Mhz` at 0
    // instead of failing the block.
    auto got = ParseCpuInfo(c.text);
    ASSERT_TRUE(got && !got->empty()) << c.name;
    EXPECT_EQ(got->front().Mhz, c.mhz) << c.name;
  }
  // A processor line whose number does not parse makes the whole parse give no value.
  EXPECT_FALSE(ParseCpuInfo("processor : zero\n").has_value());
}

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
  // Only "processor" lines with a numeric value are counted, so an ARM model line spelled
  // "Processor" adds nothing.
  for (const auto& c : cases) EXPECT_EQ(CountLogicalFromCpuinfo(c.text), c.want) << c.name;
}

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
    // `entries` stays empty when the fixture has no cpuinfo. In the thermal case that, together
    // with no topology files, gives no count.
    if (auto text = host.ReadFile("/proc/cpuinfo"); text.ok()) entries = ParseCpuInfo(*text);
    EXPECT_EQ(PhysicalCoreCount(host, entries), c.want) << c.scenario;
  }
}

TEST(PhysicalCores, CpuinfoSumCountsEachPhysicalIdOnce) {
  auto e = ParseCpuInfo(
      "processor : 0\nphysical id : 0\ncpu cores : 8\n"
      "processor : 1\nphysical id : 0\ncpu cores : 8\n"
      "processor : 2\nphysical id : 1\ncpu cores : 6\n");
  ASSERT_TRUE(e);
  // Cores are summed once per physical id: 8 for id 0, even though two blocks carry it, plus 6 for
  // id 1, giving 14.
  EXPECT_EQ(CountPhysicalFromCpuinfo(*e), 14);
}

TEST(Timezone, NameFromTZ) {
  // The default host reads this machine's own files, so the "real" cases need its zoneinfo to
  // include Europe/Berlin.
  const base::HostFs real;
  const auto noZones = FixtureHost("thermal");  // no /etc/localtime, no zoneinfo
  struct Case {
    const char* name;
    std::optional<std::string_view> tz;
    const base::HostFs* host;
    std::string want;
  } cases[] = {
      {"zone name", "Europe/Berlin", &real, "Europe/Berlin"},
      {"leading colon removed", ":Europe/Berlin", &real, "Europe/Berlin"},
      {"empty means UTC", "", &real, "UTC"},
      {"UTC", "UTC", &real, "UTC"},
      {"unknown zone", "Nowhere/Atlantis", &real, "UTC"},
      {"not a zone file", "/etc/hostname", &real, "UTC"},
      {"absolute path keeps it as the name", "/usr/share/zoneinfo/Europe/Berlin", &real,
       "/usr/share/zoneinfo/Europe/Berlin"},
      {"the local file", "/etc/localtime", &real, "Local"},
      {"unset with /etc/localtime", std::nullopt, &real, "Local"},
      {"unset without /etc/localtime", std::nullopt, &noZones, "UTC"},
      {"zone missing under the root", "Europe/Berlin", &noZones, "UTC"},
  };
  // Every unknown or unreadable zone falls back to "UTC". An existing absolute path names itself,
  // and /etc/localtime is reported as "Local".
  for (const auto& c : cases) EXPECT_EQ(ZoneNameFromTZ(c.tz, *c.host), c.want) << c.name;
}

TEST(Timezone, AbbreviationFollowsTheSeason) {
  // The old value is copied before `setenv`, because the pointer from `getenv` may not survive the
  // change.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "/usr/share/zoneinfo/Europe/Berlin", 1);
  ::tzset();
  const std::string winter = LocalZoneAbbreviation(Utc(2024, 1, 15, 12));
  const std::string summer = LocalZoneAbbreviation(Utc(2024, 7, 15, 12));
  // `TZ` is restored, and `tzset` rerun, before the checks, so later tests see the original zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Mid-January falls in standard time and mid-July in summer time for Europe/Berlin.
  EXPECT_EQ(winter, "CET");
  EXPECT_EQ(summer, "CEST");
}

TEST(Timezone, LocalMachineIsUTC) {
  // This machine's /etc/localtime is UTC; the name is "Local", so the abbreviation shows.
  if (std::getenv("TZ") != nullptr) GTEST_SKIP() << "TZ is set in this environment";
  EXPECT_EQ(localTimezone(), "UTC");
}

TEST(Uname, FixtureFilesStandInForTheSystemCall) {
  // Under a fixture root, the names come from files in the tree instead of the `uname` system
  // call.
  auto u = ReadUname(FixtureHost("x86-server"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Nodename, "web-01");
  EXPECT_EQ(u->Release, "5.15.0-91-generic");
  EXPECT_EQ(u->Machine, "x86_64");
  // The thermal fixture lacks those files, so both readers give no value there.
  EXPECT_FALSE(ReadUname(FixtureHost("thermal")));
  EXPECT_EQ(UptimeSeconds(FixtureHost("x86-server")), 350735u);
  EXPECT_FALSE(UptimeSeconds(FixtureHost("thermal")));
}
