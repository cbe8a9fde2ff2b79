#include "collector/probes/host_reads.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "collector/probes/cpu.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/system.hpp"
#include "records/json.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

const base::Context kCtx = base::Context::Background();

// What the readings say, written out so a difference shows on failure.
std::string show(const SharedReadings& s) {
  std::string out = s.FirstCpu ? "cpu " + std::to_string(s.FirstCpu->Number) + " " +
                                     s.FirstCpu->Model + " " + std::to_string(s.FirstCpu->Mhz)
                               : "-";
  out += " of " + std::to_string(s.LogicalCpus);
  out += s.Meminfo ? " " + std::to_string(s.Meminfo->size()) + " meminfo" : " -";
  out += " cores " + (s.PhysicalCores ? std::to_string(*s.PhysicalCores) : "-");
  out += " temp " + (s.Temperature ? std::to_string(*s.Temperature) : "-");
  out += " os " + s.Facts.Distribution.ID + "/" + s.Facts.Distribution.Version;
  out += " virt " + s.Facts.Virt.System + "/" + s.Facts.Virt.Role;
  out += " btime " + (s.Boot.Btime ? std::to_string(*s.Boot.Btime) : "-");
  return out;
}

// A copy of the x86-server fixture in `dir` that a test may change.
base::HostFs copyOfX86Server(const tarnwick::testing::TempDir& dir) {
  std::filesystem::copy(
      TARNWICK_FIXTURES "/x86-server", dir.path(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  return base::HostFs{dir.path().string()};
}

}  // namespace

// Held facts never make a collection's readings differ from a fresh reading of the host.
TEST(HostReads, HeldReadingsEqualAFreshReading) {
  for (const char* scenario :
       {"x86-server", "armv7-board", "armv8-board", "kvm-guest", "thermal", "container"}) {
    SCOPED_TRACE(scenario);
    const base::HostFs host = FixtureHost(scenario);
    HostReads reads(host);
    const SharedReadings fresh = HostReads::Once(kCtx, host);
    for (int i = 0; i < 2; ++i) {
      const SharedReadings taken = reads.Take(kCtx);
      EXPECT_EQ(taken, fresh) << show(taken) << " vs " << show(fresh);
    }
    const HostReads::Counts& n = reads.Taken();
    // Counted once while cpuinfo lists the same processors; every time without cpuinfo.
    EXPECT_EQ(n.Cores, host.Exists("/proc/cpuinfo") ? 1 : 2);
    // cpuinfo read whole first, then only its first entry where sysfs lists the same
    // processors online (only x86-server has that list).
    EXPECT_EQ(n.FirstEntries, host.Exists("/sys/devices/system/cpu/online") ? 1 : 0);
    EXPECT_EQ(n.Facts, 1) << "distribution and virtualization held from the first";
    if (host.Exists("/proc/stat")) {
      EXPECT_EQ(n.Boot, 1) << "the boot time held once read";
    }
  }
}

// The readings feed the probes as the host's own files do: the system, CPU and process
// figures that come from them match the fixture.
TEST(HostReads, ProbesReadTheirSharedFiguresFromTheReadings) {
  const base::HostFs host = FixtureHost("x86-server");
  const SharedReadings s = HostReads::Once(kCtx, host);
  ASSERT_TRUE(s.PhysicalCores.has_value());
  const records::SystemData sys = CollectSystem(kCtx, host, s);
  EXPECT_EQ(sys.CPUCores, *s.PhysicalCores);
  EXPECT_EQ(sys.TotalMemoryBytes, s.MemTotal().value_or(0));
  EXPECT_EQ(sys.TemperatureCelsius, s.Temperature);
  const ProcessClock clock = ReadProcessClock(s);
  EXPECT_EQ(clock.MemTotalBytes, s.MemTotal().value_or(0));
  EXPECT_EQ(clock.BootMs, s.Boot.Btime.value_or(0) * 1000);

  // Readings that hold nothing leave those figures empty rather than reading the host.
  const records::SystemData none = CollectSystem(kCtx, host, SharedReadings{});
  EXPECT_EQ(none.CPUCores, 0);
  EXPECT_EQ(none.TotalMemoryBytes, 0u);
  EXPECT_FALSE(none.TemperatureCelsius.has_value());
}

// Taking processors offline changes the core count: the held count is taken again when
// cpuinfo lists other processors, and the readings stay what a fresh reading says.
TEST(HostReads, CoreCountFollowsTheProcessorsListed) {
  namespace fs = std::filesystem;
  tarnwick::testing::TempDir dir;
  const base::HostFs host = copyOfX86Server(dir);
  HostReads reads(host);
  EXPECT_EQ(reads.Take(kCtx), HostReads::Once(kCtx, host));
  EXPECT_EQ(reads.Take(kCtx).PhysicalCores, 2);

  // CPUs 1 and 3 (the second core's two threads) go offline.
  const std::string cpuinfo = tarnwick::testing::ReadFile(dir / "proc/cpuinfo");
  std::string kept;
  for (size_t start = 0; start < cpuinfo.size();) {
    size_t end = cpuinfo.find("\n\n", start);
    end = end == std::string::npos ? cpuinfo.size() : end + 2;
    const std::string block = cpuinfo.substr(start, end - start);
    if (block.find("processor\t: 1\n") == std::string::npos &&
        block.find("processor\t: 3\n") == std::string::npos) {
      kept += block;
    }
    start = end;
  }
  ASSERT_NE(kept, cpuinfo);
  tarnwick::testing::WriteFile(dir / "proc/cpuinfo", kept, 0644);
  fs::remove_all(dir / "sys/devices/system/cpu/cpu1");
  fs::remove_all(dir / "sys/devices/system/cpu/cpu3");
  tarnwick::testing::WriteFile(dir / "sys/devices/system/cpu/online", "0,2\n", 0644);

  EXPECT_EQ(reads.Take(kCtx), HostReads::Once(kCtx, host));
  EXPECT_EQ(reads.Take(kCtx).PhysicalCores, 1);
  EXPECT_EQ(reads.Take(kCtx).LogicalCpus, 2);
  EXPECT_EQ(reads.Taken().Cores, 2);
}

// cpuinfo is read in part only while sysfs names the processors it lists: when the two
// disagree (a fixture, or a kernel that lists otherwise) every reading is whole, and a
// first entry that is not the first processor online sends the reading back to whole.
TEST(HostReads, CpuinfoReadInPartOnlyWhileSysfsAgrees) {
  namespace fs = std::filesystem;
  tarnwick::testing::TempDir dir;
  const base::HostFs host = copyOfX86Server(dir);
  const fs::path online = dir / "sys/devices/system/cpu/online";
  struct Case {
    const char* name;
    const char* online;
    int firstEntries;  // of three readings
  };
  const Case cases[] = {
      {"same processors", "0-3\n", 2}, {"one more online than listed", "0-4\n", 0},
      {"one fewer", "0-2\n", 0},       {"not a list", "zero\n", 0},
      {"none online", "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick::testing::WriteFile(online, c.online, 0644);
    HostReads reads(host);
    const SharedReadings fresh = HostReads::Once(kCtx, host);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reads.Take(kCtx), fresh) << show(fresh);
    EXPECT_EQ(reads.Taken().FirstEntries, c.firstEntries);
  }

  // The first processor goes offline in sysfs while cpuinfo still lists it first.
  tarnwick::testing::WriteFile(online, "0-3\n", 0644);
  HostReads reads(host);
  (void)reads.Take(kCtx);
  tarnwick::testing::WriteFile(online, "1-3\n", 0644);
  EXPECT_EQ(reads.Take(kCtx), HostReads::Once(kCtx, host));
  EXPECT_EQ(reads.Taken().FirstEntries, 0);
}

// On this machine the part read gives what the whole file says of its first entry, and the
// processors counted are the entries the whole file lists. (The frequency is left out: on
// hardware that measures it, two readings differ.)
TEST(HostReads, FirstEntryOfTheRealHostMatchesTheWholeFile) {
  const base::HostFs host("/");
  auto whole = host.ReadFile("/proc/cpuinfo");
  if (!whole.ok() || !host.Exists("/sys/devices/system/cpu/online")) {
    GTEST_SKIP() << "no cpuinfo or no sysfs online list here";
  }
  const auto entries = ParseCpuInfo(*whole);
  ASSERT_TRUE(entries && !entries->empty());
  const auto part = ReadFirstCpuinfoEntry(host);
  ASSERT_TRUE(part.has_value());
  EXPECT_LE(part->size(), whole->size());
  const auto first = ParseCpuInfo(*part);
  ASSERT_TRUE(first && first->size() == 1) << *part;
  EXPECT_EQ(first->front().Number, entries->front().Number);
  EXPECT_EQ(first->front().Model, entries->front().Model);
  EXPECT_EQ(first->front().PhysicalId, entries->front().PhysicalId);

  HostReads reads(host);
  (void)reads.Take(kCtx);
  const SharedReadings later = reads.Take(kCtx);
  if (entries->size() > 1) {
    EXPECT_EQ(reads.Taken().FirstEntries, 1);
  }
  EXPECT_EQ(later.LogicalCpus, CountLogicalFromCpuinfo(*whole));
  ASSERT_TRUE(later.FirstCpu.has_value());
  EXPECT_EQ(later.FirstCpu->Model, entries->front().Model);
}
