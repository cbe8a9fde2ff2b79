/*
 * Tests the system probe: key=value and btime parsing, distribution and virtualization detection,
 * the full CollectSystem record for several fixture scenarios, and the container boot-time rule.
 * It also covers timezone naming and abbreviations, and uname and uptime read from fixture files.
 * Scenarios come from FixtureHost. Tests that read the real machine skip themselves when it does
 * not match what they expect. The abbreviation test changes TZ for the whole process and restores
 * it before checking its results.
 */
#include "collector/probes/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/strings.hpp"
#include "collector/probes/host_reads.hpp"
#include "records/timestamp.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

const base::Context kCtx = base::Context::Background();

// The system probe over readings taken afresh from `host`.
records::SystemData collectSystem(const base::Context& ctx, const base::HostFs& host) {
  // CollectSystem takes its readings as a separate argument; here they are gathered from the same
  // host just before the call.
  return CollectSystem(ctx, host, HostReads::Once(ctx, host));
}

// Seconds since the epoch of a UTC calendar time.
std::time_t Utc(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  // The calendar date plus hours carries no zone offset, so the result is UTC: Utc(y, m, d, 12) is
  // noon UTC of that day.
  const auto t = sys_days{year{y} / month{m} / day{d}} + hours{h};
  return system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
}

}  // namespace

TEST(System, KeyValueFiles) {
  // Comments, blank lines and a line without '=' are dropped. One pair of outer double quotes is
  // stripped and inner quotes stay, so NAME="A "B"" gives A "B".
  auto kv = ParseKeyValues("# comment\nID=\"amzn\"\nVERSION_ID=2023\n\nBROKEN\nNAME=\"A \"B\"\"\n");
  EXPECT_EQ(kv["ID"], "amzn");
  EXPECT_EQ(kv["VERSION_ID"], "2023");
  EXPECT_EQ(kv["NAME"], "A \"B\"");
  EXPECT_FALSE(kv.contains("BROKEN"));
}

TEST(System, Btime) {
  // The number after "btime" is returned; a missing btime line or a non-numeric value gives
  // nullopt.
  EXPECT_EQ(ParseBtime("cpu 1 2 3 4\nbtime 1705305600\nprocesses 1\n"), 1705305600);
  EXPECT_EQ(ParseBtime("cpu 1 2 3 4\n"), std::nullopt);
  EXPECT_EQ(ParseBtime("btime soon\n"), std::nullopt);
}

TEST(System, Distribution) {
  struct Case {
    const char* scenario;
    Platform want;
  } cases[] = {
      {"x86-server", {"ubuntu", "22.04"}},     // debian_version with Ubuntu's lsb-release
      {"armv7-board", {"raspbian", "10.13"}},  // debian_version and raspi-config
      {"armv8-board", {"amazon", "2023"}},     // os-release ID "amzn"
      {"kvm-guest", {"centos", "7.9.2009"}},   // redhat-release
      {"container", {"alpine", "3.19.1"}},     // alpine-release
      {"thermal", {"", ""}},
  };
  // A scenario that matches none of the release files gives an empty platform, as thermal shows.
  for (const auto& c : cases)
    EXPECT_EQ(DetectPlatform(FixtureHost(c.scenario)), c.want) << c.scenario;
}

TEST(System, DistributionOfThisMachine) {
  const base::HostFs real;
  auto version = real.ReadFile("/etc/debian_version");
  // Runs only where /etc/debian_version exists and /etc/lsb-release does not; there the version is
  // the file's first line, trimmed.
  if (!version.ok() || real.Exists("/etc/lsb-release")) GTEST_SKIP() << "not plain Debian";
  const auto p = DetectPlatform(real);
  EXPECT_EQ(p.ID, "debian");
  EXPECT_EQ(p.Version, base::TrimSpace(base::Lines(*version).at(0)));
}

TEST(System, Virtualization) {
  struct Case {
    const char* scenario;
    Virtualization want;
  } cases[] = {
      {"x86-server", {"kvm", "host"}},  // kvm modules loaded
      {"kvm-guest", {"kvm", "guest"}},  // QEMU processor, virtio devices
      {"container", {"docker", "guest"}},
      {"armv7-board", {"", ""}},
  };
  for (const auto& c : cases) {
    auto host = FixtureHost(c.scenario);
    auto cpuinfo = host.ReadFile("/proc/cpuinfo");
    // A missing cpuinfo is passed as empty text, so detection still runs on the other files.
    EXPECT_EQ(DetectVirtualization(host, cpuinfo.ok() ? *cpuinfo : ""), c.want) << c.scenario;
  }
}

TEST(CollectSystem, FixtureHosts) {
  struct Case {
    const char* scenario;
    const char* hostname;
    const char* os;
    const char* osVersion;
    const char* kernel;
    const char* arch;
    uint64_t uptime;
    const char* bootTime;
    const char* virtualization;
    int32_t cores;
    uint64_t memory;
    std::optional<double> temperature;
  } cases[] = {
      {"x86-server", "web-01", "ubuntu", "22.04", "5.15.0-91-generic", "x86_64", 350735,
       "2024-01-15T08:00:00Z", "kvm", 2, 1024000000, std::nullopt},
      // Physical cores only: this board has no topology files, so 0.
      {"armv7-board", "raspberrypi", "raspbian", "10.13", "5.10.103-v7+", "armv7l", 8700,
       "2024-05-01T09:12:00Z", "", 0, 948304ull * 1024, 53.69},
      {"armv8-board", "pi3", "amazon", "2023", "6.1.21-v8+", "aarch64", 1200,
       "2024-05-01T09:00:00Z", "", 4, 0, std::nullopt},
      // Identity files missing: the whole identity part stays empty, the rest is filled.
      {"thermal", "", "", "", "", "", 0, "", "", 0, 0, 85.12},
  };
  for (const auto& c : cases) {
    // Manufacturer and Model are expected empty and Timezone non-empty in every scenario, even
    // thermal, whose identity files are missing.
    const auto d = collectSystem(kCtx, FixtureHost(c.scenario));
    EXPECT_EQ(d.Hostname, c.hostname) << c.scenario;
    EXPECT_EQ(d.OS, c.os) << c.scenario;
    EXPECT_EQ(d.OSVersion, c.osVersion) << c.scenario;
    EXPECT_EQ(d.Kernel, c.kernel) << c.scenario;
    EXPECT_EQ(d.Architecture, c.arch) << c.scenario;
    EXPECT_EQ(d.UptimeSeconds, c.uptime) << c.scenario;
    EXPECT_EQ(d.BootTime.Text(), c.bootTime) << c.scenario;
    EXPECT_EQ(d.Virtualization, c.virtualization) << c.scenario;
    EXPECT_EQ(d.CPUCores, c.cores) << c.scenario;
    EXPECT_EQ(d.TotalMemoryBytes, c.memory) << c.scenario;
    EXPECT_EQ(d.TemperatureCelsius, c.temperature) << c.scenario;
    EXPECT_FALSE(d.Timezone.empty()) << c.scenario;
    EXPECT_EQ(d.Manufacturer, "") << c.scenario;
    EXPECT_EQ(d.Model, "") << c.scenario;
  }
}

TEST(CollectSystem, ContainerBootsWhenItsUptimeBegan) {
  // /proc/stat's btime is the host's boot; inside a container the start is now − uptime.
  const auto before = std::time(nullptr);
  const auto d = collectSystem(kCtx, FixtureHost("container"));
  const auto after = std::time(nullptr);
  EXPECT_EQ(d.Virtualization, "docker");
  EXPECT_EQ(d.UptimeSeconds, 3600u);
  // Boot time is taken as now minus 3600, with now between before and after. The extra second
  // below covers rounding. RFC3339 texts of one format sort in time order, so string comparison
  // suffices.
  const auto earliest = records::RFC3339(std::chrono::system_clock::from_time_t(before - 3601));
  const auto latest = records::RFC3339(std::chrono::system_clock::from_time_t(after - 3600));
  EXPECT_GE(d.BootTime.Text(), earliest);
  EXPECT_LE(d.BootTime.Text(), latest);
}

TEST(CollectSystem, RealHost) {
  // Only presence and lower bounds are checked, since every value depends on the machine.
  const auto d = collectSystem(kCtx, base::HostFs());
  EXPECT_FALSE(d.Hostname.empty());
  EXPECT_FALSE(d.Kernel.empty());
  EXPECT_FALSE(d.Architecture.empty());
  EXPECT_GT(d.UptimeSeconds, 0u);
  EXPECT_TRUE(d.BootTime.IsSet());
  EXPECT_GT(d.TotalMemoryBytes, 0u);
  EXPECT_GE(d.CPUCores, 1);
}

TEST(Timezone, NameFromTZ) {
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
  // A leading colon is stripped, and empty, unknown or non-zone values give "UTC". An absolute
  // zone path is kept as the name, and /etc/localtime, or TZ unset while that file exists under
  // the root, gives "Local". The real-host cases need Europe/Berlin in the machine's zoneinfo.
  for (const auto& c : cases) EXPECT_EQ(ZoneNameFromTZ(c.tz, *c.host), c.want) << c.name;
}

TEST(Timezone, AbbreviationFollowsTheSeason) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "/usr/share/zoneinfo/Europe/Berlin", 1);
  ::tzset();
  const std::string winter = LocalZoneAbbreviation(Utc(2024, 1, 15, 12));
  const std::string summer = LocalZoneAbbreviation(Utc(2024, 7, 15, 12));
  // TZ is restored, or unset again, before any expectation runs, so a failure cannot leak the
  // changed zone into later tests.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(winter, "CET");
  EXPECT_EQ(summer, "CEST");
}

TEST(Timezone, LocalMachineIsUTC) {
  // This machine's /etc/localtime is UTC; the name is "Local", so the abbreviation shows.
  if (std::getenv("TZ") != nullptr) GTEST_SKIP() << "TZ is set in this environment";
  // Skipped when TZ is set, since the name would then come from TZ instead of /etc/localtime.
  EXPECT_EQ(LocalTimezone(), "UTC");
}

TEST(Uname, FixtureFilesStandInForTheSystemCall) {
  auto u = ReadUname(FixtureHost("x86-server"));
  // Fixture files supply nodename, release and machine. Thermal lacks them, so both ReadUname and
  // UptimeSeconds give empty results there.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Nodename, "web-01");
  EXPECT_EQ(u->Release, "5.15.0-91-generic");
  EXPECT_EQ(u->Machine, "x86_64");
  EXPECT_FALSE(ReadUname(FixtureHost("thermal")));
  EXPECT_EQ(UptimeSeconds(FixtureHost("x86-server")), 350735u);
  EXPECT_FALSE(UptimeSeconds(FixtureHost("thermal")));
}
