#include "collector/probes/host_reads.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "collector/probes/cpu.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/system.hpp"
#include "collector/probes/temperature.hpp"
#include "records/json.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

// A context that has ended: the CPU probe then skips its two one-second samples but still
// reads everything else.
base::Context ended() {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

// One general collection's use of the shared readings, in the collector's probe order.
std::string collect(HostReads& reads) {
  const auto ctx = base::Context::Background();
  reads.BeginCollection();
  std::string out = records::ToJson(CollectSystem(ctx, reads));
  out += records::ToJson(CollectCPU(ended(), reads));
  out += reads.Temperature(ctx) ? "t" : "-";
  out += records::ToJson(CollectMemory(ctx, reads));
  const ProcessClock c = ReadProcessClock(reads);
  out += std::to_string(c.BootMs) + "/" + std::to_string(c.MemTotalBytes);
  return out;
}

// The same with every probe reading the host on its own.
std::string collectAlone(const base::HostFs& host) {
  const auto ctx = base::Context::Background();
  std::string out = records::ToJson(CollectSystem(ctx, host));
  out += records::ToJson(CollectCPU(ended(), host));
  out += CollectTemperature(ctx, host) ? "t" : "-";
  out += records::ToJson(CollectMemory(ctx, host));
  const ProcessClock c = ReadProcessClock(host);
  out += std::to_string(c.BootMs) + "/" + std::to_string(c.MemTotalBytes);
  return out;
}

}  // namespace

TEST(HostReads, SameResultsWithEachFileReadOncePerCollection) {
  for (const char* scenario :
       {"x86-server", "armv7-board", "armv8-board", "kvm-guest", "thermal"}) {
    SCOPED_TRACE(scenario);
    const base::HostFs host = FixtureHost(scenario);
    HostReads reads(host);
    const std::string alone = collectAlone(host);
    // uptime_seconds comes from the fixture's /proc/uptime, so both agree.
    EXPECT_EQ(collect(reads), alone);
    EXPECT_EQ(collect(reads), alone);
    const HostReads::Counts& n = reads.Taken();
    EXPECT_EQ(n.Cpuinfo, 2) << "once per collection";
    EXPECT_EQ(n.Meminfo, 2);
    // Counted once while cpuinfo lists the same processors; every time without cpuinfo.
    EXPECT_EQ(n.Cores, host.Exists("/proc/cpuinfo") ? 1 : 2);
    EXPECT_EQ(n.Temperature, 2);
    EXPECT_EQ(n.Facts, 1) << "distribution and virtualization held from the first";
    if (host.Exists("/proc/stat")) {
      EXPECT_EQ(n.Boot, 1) << "the boot time held once read";
    }
  }
}

// Taking processors offline changes the core count: the held count is taken again when
// cpuinfo lists other processors, and the readings stay what a fresh reading says.
TEST(HostReads, CoreCountFollowsTheProcessorsListed) {
  namespace fs = std::filesystem;
  tarnwick::testing::TempDir dir;
  fs::copy(TARNWICK_FIXTURES "/x86-server", dir.path(),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const base::HostFs host{dir.path().string()};
  HostReads reads(host);
  EXPECT_EQ(collect(reads), collectAlone(host));
  EXPECT_EQ(CollectSystem(base::Context::Background(), reads).CPUCores, 2);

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

  EXPECT_EQ(collect(reads), collectAlone(host));
  EXPECT_EQ(CollectSystem(base::Context::Background(), reads).CPUCores, 1);
  EXPECT_EQ(reads.Taken().Cores, 2);
}
