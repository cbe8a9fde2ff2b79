#include "collector/probes/host_reads.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(n.Cores, 2);
    EXPECT_EQ(n.Temperature, 2);
    EXPECT_EQ(n.Facts, 1) << "distribution and virtualization held from the first";
    if (host.Exists("/proc/stat")) {
      EXPECT_EQ(n.Boot, 1) << "the boot time held once read";
    }
  }
}
