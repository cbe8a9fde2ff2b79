// The collector end to end over fake probes: the general, ping and port collections, the
// fault guard, the loop's cadence on a simulated clock and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "history/store.hpp"
#include "records/json.hpp"
#include "support/collector_rig.hpp"

namespace {

namespace r = tarnwick::records;
namespace base = tarnwick::base;
namespace config = tarnwick::config;
namespace history = tarnwick::history;
using tarnwick::collector::Collector;
using tarnwick::collector::DerivePrimaryDisk;
using tarnwick::collector::LoopClock;
using tarnwick::collector::Probes;
using tarnwick::collector::ProcessResults;
using tarnwick::collector::Snapshot;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

// ---------------------------------------------------------------- general collection

TEST(Collector, GeneralCollectionCallsProbesInOrderAndInstalls) {
  Rig rig;
  rig.host.cpu.UsagePercent = 95;  // raises the CPU alert
  const auto before = std::chrono::system_clock::now();
  rig.col->CollectGeneral(rig.run);

  EXPECT_EQ(rig.host.calls,
            (std::vector<std::string>{"Readings", "System", "CPU", "Temperature", "Memory", "Disks",
                                      "DiskIO", "Network", "Connections", "Processes", "Services",
                                      "Users"}));
  const auto st = rig.col->GetSnapshot();
  ASSERT_TRUE(st.Current);
  EXPECT_TRUE(st.Ready);
  const Snapshot& s = *st.Current;
  EXPECT_EQ(s.ServerName, "test server");
  EXPECT_GE(std::chrono::floor<std::chrono::seconds>(s.Updated),
            std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_EQ(s.System.Hostname, "web-01");
  EXPECT_EQ(s.CPU.TemperatureCelsius, 48.5);
  EXPECT_FALSE(s.CPU.History.Samples.has_value());  // filled only by the view
  EXPECT_EQ(s.PrimaryDisk.MountPoint, "/");
  EXPECT_EQ(s.PrimaryDisk.UsagePercent, 40);
  EXPECT_EQ(s.Top.TopCPU->size(), 2u);
  ASSERT_TRUE(s.Services.Services.has_value());
  ASSERT_TRUE(s.Alerts.Alerts.has_value());
  EXPECT_EQ(s.Alerts.Alerts->at(0).Type, "cpu_usage");
  EXPECT_EQ(s.Alerts.Total, 1);
  EXPECT_FALSE(s.Ports.Ports.has_value());  // no port pass yet
  EXPECT_EQ(s.Ping.InternetStatus, "");

  auto general = rig.store->GetAllGeneral();
  ASSERT_TRUE(general);
  ASSERT_EQ(general->size(), 1u);
  const auto& g = general->front();
  EXPECT_EQ(g.Timestamp, s.Updated);
  EXPECT_EQ(g.CPUUsagePercent, 95);
  EXPECT_EQ(g.MemoryUsagePercent, 25);
  EXPECT_EQ(g.SwapUsagePercent, 5);
  EXPECT_EQ(g.DiskUsagePercent, 40);
  EXPECT_EQ(g.LoadAverageOneMinute, 0.5);
  EXPECT_EQ(g.NetworkRxBytes, 111u);
  EXPECT_EQ(g.NetworkTxBytes, 222u);
  ASSERT_TRUE(g.TopProcesses);
  EXPECT_EQ(g.TopProcesses->at(0).Name, "nginx");
  auto procs = rig.store->GetAllProcess();
  ASSERT_TRUE(procs);
  EXPECT_EQ(procs->front().TopMemory->at(0).Name, "sshd");
}

TEST(Collector, FailedServicesListingLeavesServicesAbsent) {
  Rig rig;
  rig.host.services = r::List<r::ServiceInfo>{{{"ssh.service", "running", true, true, "SSH"}}};
  rig.col->CollectGeneral(rig.run);
  ASSERT_TRUE(rig.col->GetSnapshot().Current->Services.Services.has_value());
  EXPECT_EQ(rig.col->GetSnapshot().Current->Services.Total, 1);
  rig.host.services = base::Error{"listing services: exit status 1"};
  rig.col->CollectGeneral(rig.run);
  EXPECT_FALSE(rig.col->GetSnapshot().Current->Services.Services.has_value());
  EXPECT_EQ(rig.col->GetSnapshot().Current->Services.Total, 0);
}

TEST(Collector, PingAndPortResultsAreCarriedForwardAndAlerted) {
  Rig rig;
  rig.host.ping.InternetStatus = "offline";
  rig.host.dns.ConfiguredServers = std::vector<std::string>{"127.0.0.1"};
  rig.host.ports = std::vector<r::PortInfo>{port("SSH", 22, true, "closed")};

  // Before any general collection: a partial snapshot, not ready, alerts untouched.
  rig.col->CollectPing(rig.run);
  auto st = rig.col->GetSnapshot();
  ASSERT_TRUE(st.Current);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.Current->ServerName, "test server");
  EXPECT_EQ(st.Current->Ping.InternetStatus, "offline");
  EXPECT_FALSE(st.Current->Alerts.Alerts.has_value());

  // The general collection carries the ping results forward and alerts on them.
  rig.col->CollectGeneral(rig.run);
  st = rig.col->GetSnapshot();
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.Current->DNS.ConfiguredServers->at(0), "127.0.0.1");
  ASSERT_TRUE(st.Current->Alerts.Alerts);
  EXPECT_EQ(st.Current->Alerts.Alerts->at(0).Type, "internet_offline");

  // Once ready, a port update re-evaluates every rule on the updated record.
  const auto beforePorts = st.Current;
  rig.col->CollectPorts(rig.run);
  st = rig.col->GetSnapshot();
  EXPECT_NE(st.Current, beforePorts);
  ASSERT_TRUE(st.Current->Alerts.Alerts);
  ASSERT_EQ(st.Current->Alerts.Alerts->size(), 2u);
  EXPECT_EQ(st.Current->Alerts.Total, 2);
  EXPECT_EQ(st.Current->Alerts.Alerts->at(1).Message, "Monitored port SSH (22) is closed");
  EXPECT_EQ(st.Current->System.Hostname, "web-01");   // the rest copied
  EXPECT_EQ(beforePorts->Ports.Ports, std::nullopt);  // the old snapshot never changes

  // And the next general collection keeps the port results.
  rig.col->CollectGeneral(rig.run);
  EXPECT_EQ(rig.col->GetSnapshot().Current->Ports.Ports->size(), 1u);
  EXPECT_EQ(rig.host.count("Ports"), 1);
  EXPECT_EQ(rig.host.count("DNS"), 1);
}

TEST(Collector, ConcurrentInstallsNeverDropEachOthersSections) {
  // The ping worker installs while general collections and port checks install on the
  // loop's thread. Each ping pass reports a higher number; a reader must never see it go
  // back (an install built from an older snapshot), nor the port results vanish.
  Rig rig;
  rig.host.ports = std::vector<r::PortInfo>{port("SSH", 22, true, "open")};
  // Many busy processes make every alert evaluation, and so every install, take a while:
  // plenty of room for the two threads to meet.
  std::vector<r::ProcessTopEntry> busy;
  for (int i = 0; i < 2000; ++i) busy.push_back(top(1000 + i, "busy", 95));
  rig.host.processes.TopCPU = busy;
  std::atomic<int> passes{0};
  Probes probes = rig.host.probes();
  probes.Ping = [&](Probes::Ctx, const std::vector<config::PingTarget>&) {
    r::PingData d;
    d.InternetStatus = std::to_string(++passes);
    return d;
  };
  Collector col(rig.cfg, rig.store, rig.log, probes);
  col.CollectPorts(rig.run);
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> regressions{0};
  std::thread reader([&] {
    int seen = 0;
    while (!stop) {
      const auto s = col.GetSnapshot().Current;
      if (!s->Ports.Ports) ++regressions;
      const int n = s->Ping.InternetStatus.empty() ? 0 : std::stoi(s->Ping.InternetStatus);
      if (n < seen) ++regressions;
      seen = std::max(seen, n);
    }
  });
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) col.CollectPing(rig.run);
  });
  for (int i = 0; i < kRounds; ++i) {
    col.CollectGeneral(rig.run);
    if (i % 10 == 0) col.CollectPorts(rig.run);
  }
  worker.join();
  stop = true;
  reader.join();
  EXPECT_EQ(regressions, 0);
  const auto last = col.GetSnapshot();
  EXPECT_TRUE(last.Ready);
  EXPECT_EQ(last.Current->Ping.InternetStatus, std::to_string(kRounds));
  EXPECT_EQ(last.Current->Ports.Ports->size(), 1u);
}

TEST(Collector, AThrowingProbeLosesOnlyItsOwnSection) {
  Rig rig;
  rig.host.disks.emplace();
  rig.host.memory.TotalBytes = 4096;
  int diskCalls = 0;
  rig.host.onCall = [&](const std::string& name) {
    if (name == "Disks" && ++diskCalls == 3) throw std::runtime_error("disk table exploded");
  };
  rig.col->CollectGeneral(rig.run);
  rig.col->CollectGeneral(rig.run);
  const auto second = rig.col->GetSnapshot().Current;
  ASSERT_TRUE(second->Disks.Disks.has_value());
  rig.col->CollectGeneral(rig.run);

  const auto st = rig.col->GetSnapshot();
  EXPECT_NE(st.Current, second);
  EXPECT_TRUE(st.Ready);
  EXPECT_FALSE(st.Current->Disks.Disks.has_value());  // the faulty section only
  EXPECT_EQ(rig.host.count("DiskIO"), 3);             // the probes after it still ran
  EXPECT_EQ(rig.host.count("Users"), 3);
  EXPECT_EQ(r::ToJson(st.Current->Memory), r::ToJson(second->Memory));
  EXPECT_EQ(rig.store->GeneralPosition().Count, 3);
  EXPECT_EQ(rig.store->ProcessPosition().Count, 3);
  const std::string logs = rig.logs();
  const std::string line = " level=ERROR msg=\"collection panic\" error=\"disk table exploded\"\n";
  ASSERT_NE(logs.find(line), std::string::npos) << logs;
  EXPECT_EQ(logs.find(line, logs.find(line) + 1), std::string::npos) << "logged once";

  // The next run fills the section again.
  rig.col->CollectGeneral(rig.run);
  EXPECT_TRUE(rig.col->GetSnapshot().Current->Disks.Disks.has_value());
}

// What several probes share is taken once per general collection, before them, and that same
// value handed to each: no probe takes or resets the readings for the others, so replacing
// or failing one leaves the rest as they were.
TEST(Collector, SharedReadingsAreTakenOnceAndHandedToEachProbe) {
  Rig rig;
  rig.host.onCall = [&](const std::string& name) {
    if (name == "System" && rig.host.handed["System"].size() == 2) {
      throw std::runtime_error("system fault");
    }
    if (name == "Readings" && rig.host.readingsTaken == 2) throw std::runtime_error("unreadable");
  };
  for (int i = 0; i < 3; ++i) rig.col->CollectGeneral(rig.run);

  EXPECT_EQ(rig.host.count("Readings"), 3);
  // The third taking failed: its probes were handed empty readings (0) and still ran.
  const std::vector<int> want{1, 2, 0};
  for (const char* probe : {"CPU", "Temperature", "Memory", "Processes"}) {
    EXPECT_EQ(rig.host.handed[probe], want) << probe;
  }
  EXPECT_EQ(rig.host.handed["System"], want) << "handed, then threw on the second";
  EXPECT_EQ(rig.col->GetSnapshot().Current->CPU.Model, "Real CPU");
  const std::string logs = rig.logs();
  EXPECT_NE(logs.find("msg=\"collection panic\" error=\"system fault\""), std::string::npos);
  EXPECT_NE(logs.find("msg=\"collection panic\" error=unreadable"), std::string::npos);
}

TEST(Collector, FaultsInPingAndPortPassesAreContained) {
  struct Case {
    const char* name;
    const char* probe;
    std::function<void(Collector&, const base::Context&)> run;
  } cases[] = {
      {"ping", "Ping", [](Collector& c, const base::Context& ctx) { c.CollectPing(ctx); }},
      {"dns", "DNS", [](Collector& c, const base::Context& ctx) { c.CollectPing(ctx); }},
      {"ports", "Ports", [](Collector& c, const base::Context& ctx) { c.CollectPorts(ctx); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.col->CollectGeneral(rig.run);
    const auto before = rig.col->GetSnapshot().Current;
    rig.host.onCall = [&](const std::string& name) {
      if (name == c.probe) throw std::runtime_error("boom");
    };
    c.run(*rig.col, rig.run);
    // The throwing probe's section stays as it was; the pass's other section is refreshed.
    const auto after = rig.col->GetSnapshot().Current;
    EXPECT_EQ(r::ToJson(after->Ping), r::ToJson(before->Ping)) << c.name;
    EXPECT_EQ(r::ToJson(after->DNS), r::ToJson(before->DNS)) << c.name;
    EXPECT_EQ(r::ToJson(after->Ports), r::ToJson(before->Ports)) << c.name;
    EXPECT_NE(rig.logs().find("level=ERROR msg=\"collection panic\" error=boom"), std::string::npos)
        << c.name;
  }
}

TEST(Collector, PrimaryDiskSelection) {
  struct Case {
    const char* name;
    r::List<r::DiskInfo> disks;
    r::DashboardDisk want;
  } cases[] = {
      {"root after boot",
       std::vector<r::DiskInfo>{disk("a", "/boot", 30, 100, 30), disk("b", "/", 40, 1000, 400)},
       {"/", 40, 1000, 400}},
      {"no root takes the first",
       std::vector<r::DiskInfo>{disk("a", "/data", 70, 500, 350), disk("b", "/srv", 10, 9, 1)},
       {"/data", 70, 500, 350}},
      {"empty list", std::vector<r::DiskInfo>{}, {"/", 0, 0, 0}},
      {"absent list", std::nullopt, {"/", 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = DerivePrimaryDisk(c.disks);
    EXPECT_EQ(got.MountPoint, c.want.MountPoint) << c.name;
    EXPECT_EQ(got.UsagePercent, c.want.UsagePercent) << c.name;
    EXPECT_EQ(got.TotalBytes, c.want.TotalBytes) << c.name;
    EXPECT_EQ(got.UsedBytes, c.want.UsedBytes) << c.name;
  }
}

// ---------------------------------------------------------------- the loop

// Simulated steady time: sleeping jumps forward, collections take the time the case says.
// The two loops (general and ports on the caller's thread, ping on the worker) each keep a
// timeline of their own; the worker's begins where the loop read the clock first, which is
// when the first general collection ended. A loop that reaches the limit waits there until
// the other one has too, and then the run ends, so neither is cut short by the other's pace.
struct SimRun {
  struct Event {
    std::string task;
    double start;
    double end;
  };
  static constexpr int kLoops = 2;

  SimRun(Rig& rig, double generalSeconds, double pingSeconds, double portSeconds, double limit)
      : rig_(rig), limit_(limit) {
    LoopClock clock;
    clock.Now = [this] {
      std::lock_guard lock(mu_);
      auto& t = timeline();
      if (!fork_) fork_ = t;
      return t;
    };
    clock.SleepUntil = [this](const base::Context& ctx, LoopClock::TimePoint until) {
      if (ctx.Done()) return;
      if (until > at(limit_)) {
        finish();
        return;
      }
      std::lock_guard lock(mu_);
      auto& t = timeline();
      t = std::max(t, until);
    };
    rig.col->SetLoopClock(clock);
    rig.host.onCall = [=, this](const std::string& name) {
      if (name == "System") begin("G", generalSeconds);
      if (name == "Ping") begin("P", pingSeconds);
      if (name == "Ports") begin("O", portSeconds);
    };
  }

  void Run() { rig_.col->Start(rig_.run); }

  std::vector<double> starts(const std::string& task) const {
    std::vector<double> out;
    for (const auto& e : events) {
      if (e.task == task) out.push_back(e.start);
    }
    return out;
  }

  // Events of the given tasks, in the order they began on their timeline.
  std::vector<Event> of(const std::string& tasks) const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (tasks.find(e.task) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  std::vector<Event> events;

 private:
  static LoopClock::TimePoint at(double s) {
    return LoopClock::TimePoint{} + std::chrono::duration_cast<LoopClock::TimePoint::duration>(
                                        std::chrono::duration<double>(s));
  }
  static double seconds(LoopClock::TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  }
  // The calling thread's time; a thread seen for the first time after the fork starts there.
  LoopClock::TimePoint& timeline() {
    auto [it, fresh] = now_.try_emplace(std::this_thread::get_id(), LoopClock::TimePoint{});
    if (fresh && fork_) it->second = *fork_;
    return it->second;
  }
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_.insert(std::this_thread::get_id());
      if (static_cast<int>(finished_.size()) < kLoops) {
        // Wait below for the other loop.
      } else {
        rig_.run.Cancel();
        return;
      }
    }
    rig_.run.Wait();
  }
  void begin(const char* task, double length) {
    double start = 0;
    double end = 0;
    {
      std::lock_guard lock(mu_);
      auto& t = timeline();
      start = seconds(t);
      t += std::chrono::duration_cast<LoopClock::TimePoint::duration>(
          std::chrono::duration<double>(length));
      end = seconds(t);
      events.push_back({task, start, end});
    }
    // A loop that never sleeps still has to stop somewhere.
    if (end > limit_) finish();
  }

  Rig& rig_;
  double limit_;
  std::mutex mu_;
  std::map<std::thread::id, LoopClock::TimePoint> now_;
  std::optional<LoopClock::TimePoint> fork_;
  std::set<std::thread::id> finished_;
};

TEST(CollectorLoop, Cadence) {
  struct Case {
    const char* name;
    int64_t general, ping, ports;  // intervals, seconds
    double generalTakes;
    double pingTakes;
    double limit;
    std::vector<double> wantGeneral, wantPing, wantPorts;
  } cases[] = {
      {"quiet run, grids from the end of the first collection",
       10,
       60,
       30,
       2,
       0,
       125,
       {0, 12, 22, 32, 42, 52, 62, 72, 82, 92, 102, 112, 122},
       {62, 122},
       {34, 64, 94, 124}},
      {"first ping and port one interval after the first collection",
       10,
       3,
       5,
       2,
       0,
       9,
       {0},
       {5, 8},
       {7}},
      {"overrunning collections run back to back, missed periods dropped",
       10,
       3600,
       3600,
       25,
       0,
       150,
       {0, 35, 60, 85, 110, 135},
       {},
       {}},
      {"a slow ping pass holds up neither general collections nor port checks",
       1,
       3,
       5,
       2,
       25,
       40,
       {0, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39},
       {5, 30},
       {9, 15, 19, 25, 29, 35, 39}},
  };
  for (const auto& c : cases) {
    auto cfg = testConfig();
    cfg.CollectIntervalSeconds = c.general;
    cfg.PingIntervalSeconds = c.ping;
    cfg.PortCheckIntervalSeconds = c.ports;
    Rig rig(cfg);
    SimRun sim(rig, c.generalTakes, c.pingTakes, 0, c.limit);
    sim.Run();
    EXPECT_EQ(sim.starts("G"), c.wantGeneral) << c.name;
    EXPECT_EQ(sim.starts("P"), c.wantPing) << c.name;
    EXPECT_EQ(sim.starts("O"), c.wantPorts) << c.name;
    // Serial within each loop: no collection starts before the previous one ended.
    for (const char* loop : {"GO", "P"}) {
      const auto ev = sim.of(loop);
      for (size_t i = 1; i < ev.size(); ++i) {
        EXPECT_GE(ev[i].start, ev[i - 1].end) << c.name << " loop " << loop << " event " << i;
      }
    }
    EXPECT_EQ(rig.host.count("DNS"), rig.host.count("Ping")) << c.name;
    if (c.pingTakes > 0) {
      // The same run with instant ping passes: general and port starts do not move.
      Rig quick(cfg);
      SimRun instant(quick, c.generalTakes, 0, 0, c.limit);
      instant.Run();
      EXPECT_EQ(instant.starts("G"), sim.starts("G")) << c.name;
      EXPECT_EQ(instant.starts("O"), sim.starts("O")) << c.name;
    }
  }
}

TEST(CollectorLoop, CancelDuringWaitReturnsPromptly) {
  auto cfg = testConfig();
  cfg.CollectIntervalSeconds = 3600;
  cfg.PingIntervalSeconds = 3600;
  cfg.PortCheckIntervalSeconds = 3600;
  Rig rig(cfg);
  std::atomic<bool> firstDone{false};
  rig.host.onCall = [&](const std::string& name) {
    if (name == "Users") firstDone = true;
  };
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    rig.col->Start(rig.run);
    returned = true;
  });
  while (!firstDone || !rig.col->GetSnapshot().Ready) std::this_thread::sleep_for(5ms);
  const auto cancelledAt = std::chrono::steady_clock::now();
  rig.run.Cancel();
  loop.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
  EXPECT_EQ(rig.host.count("System"), 1);
  EXPECT_EQ(rig.host.count("Ping"), 0);
  EXPECT_TRUE(rig.col->GetSnapshot().Current);  // still readable
}

TEST(CollectorLoop, CancelDuringCollectionFinishesItAndStartsNoOther) {
  auto cfg = testConfig();
  cfg.CollectIntervalSeconds = 1;
  cfg.PingIntervalSeconds = 3600;
  cfg.PortCheckIntervalSeconds = 1;
  Rig rig(cfg);
  SimRun sim(rig, 1, 0, 0, 1e9);
  int users = 0;
  auto advance = rig.host.onCall;
  rig.host.onCall = [&](const std::string& name) {
    advance(name);
    if (name == "Users" && ++users == 3) rig.run.Cancel();
  };
  sim.Run();
  EXPECT_EQ(rig.host.count("System"), 3);
  EXPECT_EQ(rig.store->GeneralPosition().Count, 3);  // the cancelled run still installed
  EXPECT_EQ(rig.col->GetSnapshot().Current->ServerName, "test server");
}

TEST(Collector, UptimeCountsWholeSecondsFromConstruction) {
  const auto before = std::chrono::steady_clock::now();
  Rig rig;
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(rig.col->Started(), before);
  EXPECT_LE(rig.col->Started(), after);

  using namespace std::chrono_literals;
  struct Case {
    std::chrono::steady_clock::duration since;
    int64_t want;
  } cases[] = {{0ms, 0}, {999ms, 0}, {1s, 1}, {1999ms, 1}, {61500ms, 61}, {49h, 176400}};
  for (const auto& c : cases) {
    EXPECT_EQ(rig.col->UptimeSeconds(rig.col->Started() + c.since), c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.since).count() << " ms";
  }
  // The clock it reads by itself is the monotonic one: at most the seconds since before
  // construction, at least those since after it.
  const auto lower =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - after);
  const int64_t got = rig.col->UptimeSeconds();
  const auto upper =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
  EXPECT_GE(got, lower.count());
  EXPECT_LE(got, upper.count());
}

}  // namespace
