// The API views over a collector with fake probes: answers before and after readiness, the
// dashboard's cuts, and demonstration masking that never reaches the snapshot or the store.
#include "api/views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "records/json.hpp"
#include "support/collector_rig.hpp"

namespace {

namespace r = tarnwick::records;
namespace history = tarnwick::history;
using namespace tarnwick::api;
using namespace tarnwick::testing;

// After only a ping collection the collector already holds a snapshot, yet ServedSnapshot still
// returns null and the status stays "collecting". Installing a record is not enough to be ready;
// ReadyAnswers adds the general collection.
TEST(Views, APartialCollectionIsNotReady) {
  Rig rig;
  rig.col->CollectPing(rig.run);
  ASSERT_TRUE(rig.col->GetSnapshot().Current);
  EXPECT_EQ(ServedSnapshot(*rig.col), nullptr);
  EXPECT_EQ(StatusView(*rig.col).Status, "collecting");
}

// With nothing collected, each view answers with zeros, empty strings or absent optionals rather
// than failing. Status still fills in the configured server name and the current time.
TEST(Views, BeforeTheFirstCollection) {
  Rig rig;
  const auto status = StatusView(*rig.col);
  EXPECT_EQ(status.ServerName, "test server");
  EXPECT_EQ(status.Status, "collecting");
  EXPECT_EQ(status.Hostname, "");
  EXPECT_EQ(status.AgentVersion, "");
  EXPECT_EQ(status.LastUpdated.Text().size(), 20u);  // the current time, RFC 3339
  EXPECT_EQ(status.LastUpdated.Text().back(), 'Z');

  const auto cpu = CPUView(*rig.col);
  EXPECT_EQ(cpu.Model, "");
  EXPECT_FALSE(cpu.PerCoreUsage.has_value());
  EXPECT_FALSE(cpu.TemperatureCelsius.has_value());
  EXPECT_EQ(cpu.History.IntervalSeconds, 0);
  EXPECT_FALSE(cpu.History.Samples.has_value());

  const auto mem = MemoryView(*rig.col);
  EXPECT_EQ(mem.TotalBytes, 0u);
  EXPECT_EQ(mem.History.IntervalSeconds, 0);
  EXPECT_FALSE(mem.History.Samples.has_value());

  // The dashboard's nested status is left default-built here, unlike StatusView, so even the
  // server name is empty.
  const auto dash = DashboardView(*rig.col);
  EXPECT_EQ(dash.Status.Status, "");
  EXPECT_EQ(dash.Status.ServerName, "");
  EXPECT_FALSE(dash.TopCPU.has_value());
  EXPECT_FALSE(dash.RecentHistory.has_value());

  // The general history already reports its shape: 30 minutes at one sample per 10 seconds is 180
  // slots. Its Samples are present but empty, whereas the CPU and memory histories above leave
  // Samples absent.
  const auto hist = GeneralHistoryView(*rig.col);
  EXPECT_EQ(hist.IntervalSeconds, 10);
  EXPECT_EQ(hist.HistoryMinutes, 30);
  EXPECT_EQ(hist.Capacity, 180);
  EXPECT_EQ(hist.SampleCount, 0);
  ASSERT_TRUE(hist.Samples.has_value());
  EXPECT_TRUE(hist.Samples->empty());

  const auto ph = ProcessHistoryView(*rig.col);
  ASSERT_TRUE(ph.Samples.has_value());
  EXPECT_TRUE(ph.Samples->empty());

  EXPECT_EQ(ServedSnapshot(*rig.col), nullptr);
}

TEST(Views, OperatingSystemText) {
  struct Case {
    const char* os;
    const char* version;
    const char* want;
  } cases[] = {
      {"ubuntu", "22.04", "ubuntu 22.04"},
      {"", "12", "12"},
      {"debian", "", "debian"},
      {"", "", ""},
  };
  // OSText joins OS and version with one space only when both are present, so either part alone is
  // returned as it is and two empty parts give an empty string.
  for (const auto& c : cases) {
    r::SystemData s;
    s.OS = c.os;
    s.OSVersion = c.version;
    EXPECT_EQ(OSText(s), c.want) << c.os << "/" << c.version;
  }
}

TEST(Views, ReadyAnswers) {
  Rig rig;
  rig.host.ping.InternetStatus = "online";
  rig.col->CollectPing(rig.run);
  rig.col->CollectGeneral(rig.run);
  const auto snap = rig.col->GetSnapshot().Current;

  const auto status = StatusView(*rig.col);
  EXPECT_EQ(status.ServerName, "test server");
  EXPECT_EQ(status.Hostname, "web-01");
  EXPECT_EQ(status.Status, "online");
  EXPECT_EQ(status.UptimeSeconds, 3600u);
  EXPECT_EQ(status.OS, "debian 12");
  EXPECT_EQ(status.Kernel, "6.1.0");
  EXPECT_EQ(status.AgentVersion, "1.0.0");
  EXPECT_EQ(status.CPUPercent, 12.5);
  EXPECT_EQ(status.MemoryUsagePercent, 25);
  EXPECT_EQ(status.DiskUsagePercent, 40);
  EXPECT_EQ(status.LoadAverage.OneMinute, 0.5);
  EXPECT_EQ(status.InternetStatus, "online");
  // Once ready, LastUpdated is the snapshot's Updated time rather than the current clock.
  EXPECT_EQ(status.LastUpdated.Text(), r::RFC3339(snap->Updated));

  const auto cpu = CPUView(*rig.col);
  EXPECT_EQ(cpu.Model, "Real CPU");
  EXPECT_EQ(cpu.TemperatureCelsius, 48.5);
  EXPECT_EQ(cpu.History.IntervalSeconds, 10);
  ASSERT_TRUE(cpu.History.Samples);
  EXPECT_EQ(cpu.History.Samples->size(), 1u);

  const auto mem = MemoryView(*rig.col);
  EXPECT_EQ(mem.TotalBytes, 8000u);
  ASSERT_TRUE(mem.History.Samples);
  EXPECT_EQ(mem.History.Samples->at(0).UsagePercent, 25);

  // Outside demonstration mode no copy is made: the pointer equals the collector's current record.
  EXPECT_EQ(ServedSnapshot(*rig.col), snap);  // the installed record itself
}

TEST(Views, DashboardCutsAndCounts) {
  struct Case {
    const char* name;
    int topEntries;
    int samples;  // general samples held before the collection
    size_t wantTop;
    size_t wantRecent;
    double wantFirstRecent;
  } cases[] = {
      {"eight top entries, 44 earlier samples", 8, 44, 5, 30, 16},
      {"three top entries, no earlier samples", 3, 0, 3, 1, 12.5},
  };
  // Each row sets how many top CPU entries and earlier samples exist. The dashboard keeps at most
  // 5 top entries and the newest 30 history samples, oldest first.
  for (const auto& c : cases) {
    Rig rig;
    std::vector<r::ProcessTopEntry> tops;
    // PIDs run 100, 101, ... with CPU falling from 50, so keeping the first five gives PIDs 100 to
    // 104.
    for (int i = 0; i < c.topEntries; ++i) tops.push_back(top(100 + i, "p", 50.0 - i));
    rig.host.processes.TopCPU = tops;
    rig.host.processes.TopMemory = std::nullopt;
    // Only port A is enabled and closed; B is enabled but open, and C and D are disabled. Only A
    // counts as an issue, so a closed port that is disabled is not counted.
    rig.host.ports =
        std::vector<r::PortInfo>{port("A", 1, true, "closed"), port("B", 2, true, "open"),
                                 port("C", 3, false, "disabled"), port("D", 4, false, "closed")};
    // Earlier samples have CPU 1 to 44, and the collection adds one at 12.5, making 45. The newest
    // 30 are samples 16 to 44 plus the new one, so the first recent CPU is 16. With no earlier
    // samples only the new 12.5 sample exists.
    for (int i = 1; i <= c.samples; ++i) {
      r::HistorySample g;
      g.CPUUsagePercent = i;
      rig.store->AppendGeneral(g);
    }
    rig.col->CollectPorts(rig.run);
    rig.col->CollectGeneral(rig.run);
    const auto snap = rig.col->GetSnapshot().Current;

    const auto d = DashboardView(*rig.col);
    ASSERT_TRUE(d.TopCPU) << c.name;
    ASSERT_EQ(d.TopCPU->size(), c.wantTop) << c.name;
    EXPECT_EQ(d.TopCPU->front().PID, 100) << c.name;
    EXPECT_EQ(d.TopCPU->back().PID, 100 + static_cast<int>(c.wantTop) - 1) << c.name;
    EXPECT_FALSE(d.TopMemory.has_value()) << c.name;  // absent stays absent
    EXPECT_EQ(d.PortsWithIssues, 1) << c.name;
    // One alert: port A, enabled and closed; every other figure is below its threshold.
    EXPECT_EQ(d.AlertsCount, 1) << c.name;
    ASSERT_TRUE(snap->Alerts.Alerts) << c.name;
    EXPECT_EQ(snap->Alerts.Alerts->size(), 1u) << c.name;
    ASSERT_TRUE(d.RecentHistory) << c.name;
    ASSERT_EQ(d.RecentHistory->size(), c.wantRecent) << c.name;
    EXPECT_EQ(d.RecentHistory->front().CPUUsagePercent, c.wantFirstRecent) << c.name;
    EXPECT_EQ(d.RecentHistory->back().CPUUsagePercent, 12.5) << c.name;  // newest last
    EXPECT_EQ(d.RecentHistory->back().TopProcesses->at(0).Name, "nginx") << c.name;
    EXPECT_EQ(d.Status.ServerName, "test server") << c.name;
    EXPECT_EQ(d.Status.Hostname, "web-01") << c.name;
    EXPECT_EQ(d.Status.Status, "online") << c.name;
    EXPECT_EQ(d.CPU.Cores, 4) << c.name;
    EXPECT_EQ(d.Memory.UsedBytes, 2000u) << c.name;
    EXPECT_EQ(d.Disk.MountPoint, "/") << c.name;
  }
}

// Demonstration mode replaces hostname, mount points, DNS servers, usernames and process names and
// users. Kernel, CPU model, server name, memory total and ping targets are kept, and the CPU
// temperature is withheld.
TEST(Views, DemonstrationMasksOnlyWhatItShould) {
  auto cfg = testConfig();
  cfg.Demonstration = true;
  Rig rig(cfg);
  rig.host.ping.InternetStatus = "online";
  rig.host.ping.Targets =
      std::vector<r::PingTargetResult>{{"Local", "127.0.0.1", "online", 0.1, 0, {}}};
  rig.host.dns.ConfiguredServers = std::vector<std::string>{"192.168.1.1"};
  rig.col->CollectPing(rig.run);
  rig.col->CollectGeneral(rig.run);
  const auto real = rig.col->GetSnapshot().Current;

  const auto status = StatusView(*rig.col);
  EXPECT_EQ(status.Hostname, "demo-host");
  EXPECT_EQ(status.ServerName, "test server");
  EXPECT_EQ(status.Kernel, "6.1.0");

  const auto cpu = CPUView(*rig.col);
  EXPECT_EQ(cpu.Model, "Real CPU");
  EXPECT_FALSE(cpu.TemperatureCelsius.has_value());

  EXPECT_EQ(MemoryView(*rig.col).TotalBytes, 8000u);

  // Pointer comparisons show that each call builds a fresh masked copy, distinct from the
  // collector's record and from the other call's copy.
  const auto a = ServedSnapshot(*rig.col);
  const auto b = ServedSnapshot(*rig.col);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, real);
  EXPECT_NE(a, b);  // each request its own copy
  EXPECT_EQ(a->System.Hostname, "demo-host");
  EXPECT_EQ(a->System.Kernel, "6.1.0");
  // The primary disk and the disk list are masked on their own: the primary becomes mount-1 even
  // though the same real disk is second in the list and becomes mount-2.
  EXPECT_EQ(a->PrimaryDisk.MountPoint, "/demo/mount-1");
  EXPECT_EQ(a->Disks.Disks->at(1).MountPoint, "/demo/mount-2");  // the real "/" is second
  // Configured DNS servers are replaced by a fixed pair, not one for one: one real server becomes
  // two.
  EXPECT_EQ(a->DNS.ConfiguredServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(a->Ping.Targets->at(0).Host, "127.0.0.1");  // ping unmasked
  EXPECT_EQ(a->CPU.Model, "Real CPU");
  EXPECT_EQ(a->Users.Users->at(0).Username, "demo-user-1");
  EXPECT_EQ(a->ServerName, "test server");

  const auto d = DashboardView(*rig.col);
  EXPECT_EQ(d.Status.Hostname, "demo-host");
  EXPECT_EQ(d.Disk.MountPoint, "/demo/mount-1");
  // Process names get a "demo-" prefix, and the same masking shows in the dashboard, in both
  // history views, and in both the top CPU and top memory lists.
  EXPECT_EQ(d.TopCPU->at(0).Name, "demo-nginx");
  EXPECT_EQ(d.TopCPU->at(0).User, "demo-user");
  EXPECT_EQ(d.RecentHistory->at(0).TopProcesses->at(0).Name, "demo-nginx");

  EXPECT_EQ(GeneralHistoryView(*rig.col).Samples->at(0).TopProcesses->at(0).Name, "demo-nginx");
  const auto ph = ProcessHistoryView(*rig.col);
  EXPECT_EQ(ph.Samples->at(0).TopCPU->at(0).Name, "demo-nginx");
  EXPECT_EQ(ph.Samples->at(0).TopMemory->at(0).Name, "demo-sshd");
}

TEST(Views, MaskingNeverReachesTheSnapshotOrTheStore) {
  auto cfg = testConfig();
  cfg.Demonstration = true;
  Rig rig(cfg);
  rig.host.ports = std::vector<r::PortInfo>{port("SSH", 22, true, "open")};
  rig.host.ports->at(0).ProcessName = "sshd";
  rig.col->CollectPorts(rig.run);
  rig.col->CollectGeneral(rig.run);
  const auto real = rig.col->GetSnapshot().Current;
  // The sections that masking touches are captured as JSON text, so any change made in place, even
  // to a single field, would change the string.
  const std::string snapBefore = r::ToJson(real->System) + r::ToJson(real->Disks) +
                                 r::ToJson(real->Network) + r::ToJson(real->Top.TopCPU) +
                                 r::ToJson(real->Ports) + r::ToJson(real->Users) +
                                 r::ToJson(real->PrimaryDisk);
  const std::string storeBefore =
      r::ToJson(rig.store->GeneralHistoryData()) + r::ToJson(rig.store->ProcessHistoryData());

  // Every masked view is read repeatedly, so a view that altered shared data on any call would be
  // caught.
  for (int i = 0; i < 3; ++i) {
    (void)ServedSnapshot(*rig.col);
    (void)DashboardView(*rig.col);
    (void)GeneralHistoryView(*rig.col);
    (void)ProcessHistoryView(*rig.col);
    (void)StatusView(*rig.col);
  }

  EXPECT_EQ(rig.col->GetSnapshot().Current, real);
  EXPECT_EQ(r::ToJson(real->System) + r::ToJson(real->Disks) + r::ToJson(real->Network) +
                r::ToJson(real->Top.TopCPU) + r::ToJson(real->Ports) + r::ToJson(real->Users) +
                r::ToJson(real->PrimaryDisk),
            snapBefore);
  EXPECT_EQ(r::ToJson(rig.store->GeneralHistoryData()) + r::ToJson(rig.store->ProcessHistoryData()),
            storeBefore);
  // Both baselines hold real values, so the equality above is not between two already-masked
  // texts.
  EXPECT_NE(snapBefore.find("web-01"), std::string::npos);
  EXPECT_NE(storeBefore.find("\"nginx\""), std::string::npos);
}

// A reader thread repeatedly takes the served snapshot and the dashboard while the main thread
// keeps installing new snapshots. Every snapshot it sees must be complete: the real hostname and
// both disks.
TEST(Views, ReadersNeverSeeAHalfBuiltSnapshot) {
  auto cfg = testConfig();
  cfg.CollectIntervalSeconds = 1;
  Rig rig(cfg);
  rig.col->CollectGeneral(rig.run);
  std::atomic<bool> stop{false};
  std::atomic<bool> broken{false};
  std::atomic<int> passes{0};
  std::thread reader([&] {
    while (!stop && !broken) {
      const auto s = ServedSnapshot(*rig.col);
      if (!s || s->System.Hostname != "web-01" || !s->Disks.Disks || s->Disks.Disks->size() != 2u) {
        broken = true;
      }
      (void)DashboardView(*rig.col);
      ++passes;
    }
  });
  // The reader must read between every two rounds of installs: without that it could run
  // only after the writer ended and prove nothing.
  int readsWhileWriting = 0;
  for (int i = 0; i < 200 && !broken; ++i) {
    // The pass count is taken before this round's installs, so the wait below needs two reads that
    // started after them.
    const int seen = passes.load();
    rig.col->CollectGeneral(rig.run);
    rig.col->CollectPorts(rig.run);
    while (passes.load() < seen + 2 && !broken) std::this_thread::yield();
    ++readsWhileWriting;
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(broken) << "a reader saw no snapshot or a half-built one";
  EXPECT_EQ(readsWhileWriting, 200);
  // There were 201 general collections, counting the one before the reader started, but the store
  // holds only 180 samples, so it stops growing at that count.
  EXPECT_EQ(rig.store->GeneralPosition().Count, 180);
}

}  // namespace
