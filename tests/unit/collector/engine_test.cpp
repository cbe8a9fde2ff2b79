// The collector end to end over fake probes: the general, ping and port collections, the
// fault guard, the loop's cadence on a simulated clock, cancellation, and the views.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "collector/demo.hpp"
#include "history/store.hpp"
#include "response/json.hpp"

namespace {

namespace r = tarnwick::response;
namespace base = tarnwick::base;
namespace config = tarnwick::config;
namespace history = tarnwick::history;
using tarnwick::collector::Collector;
using tarnwick::collector::ConnectionResults;
using tarnwick::collector::DerivePrimaryDisk;
using tarnwick::collector::LoopClock;
using tarnwick::collector::OSText;
using tarnwick::collector::Probes;
using tarnwick::collector::ProcessResults;
using tarnwick::collector::Snapshot;
using namespace std::chrono_literals;

r::DiskInfo disk(const char* dev, const char* mount, double pct, uint64_t total, uint64_t used) {
  r::DiskInfo d;
  d.Device = dev;
  d.MountPoint = mount;
  d.Filesystem = "ext4";
  d.UsagePercent = pct;
  d.TotalBytes = total;
  d.UsedBytes = used;
  return d;
}

r::ProcessTopEntry top(int32_t pid, const char* name, double cpu) {
  r::ProcessTopEntry e;
  e.PID = pid;
  e.Name = name;
  e.CPUPercent = cpu;
  e.MemoryPercent = 1;
  e.User = "root";
  return e;
}

r::PortInfo port(const char* name, int32_t number, bool enabled, const char* status) {
  r::PortInfo p;
  p.Name = name;
  p.Port = number;
  p.Protocol = "tcp";
  p.Enabled = enabled;
  p.Status = status;
  return p;
}

// What the fake probes report, and a record of the calls made to them.
struct FakeHost {
  r::SystemData system;
  r::CPUData cpu;
  std::optional<double> temperature;
  r::MemoryData memory;
  r::List<r::DiskInfo> disks;
  r::List<r::DiskIOInfo> diskIO;
  r::NetworkData network;
  ConnectionResults connections;
  ProcessResults processes;
  base::Result<r::List<r::ServiceInfo>> services = r::List<r::ServiceInfo>(std::in_place);
  r::List<r::UserInfo> users;
  r::PingData ping;
  r::DNSData dns;
  r::List<r::PortInfo> ports;

  std::mutex mu;
  std::vector<std::string> calls;
  /// Called on every probe call, before it answers (may throw, cancel or move a clock).
  std::function<void(const std::string&)> onCall;

  void hit(const std::string& name) {
    {
      std::lock_guard lock(mu);
      calls.push_back(name);
    }
    if (onCall) onCall(name);
  }
  int count(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }

  Probes probes() {
    Probes p;
    p.System = [this](Probes::Ctx) { return hit("System"), system; };
    p.CPU = [this](Probes::Ctx) { return hit("CPU"), cpu; };
    p.Temperature = [this](Probes::Ctx) { return hit("Temperature"), temperature; };
    p.Memory = [this](Probes::Ctx) { return hit("Memory"), memory; };
    p.Disks = [this](Probes::Ctx) { return hit("Disks"), disks; };
    p.DiskIO = [this](Probes::Ctx) { return hit("DiskIO"), diskIO; };
    p.Network = [this](Probes::Ctx) { return hit("Network"), network; };
    p.Connections = [this](Probes::Ctx) { return hit("Connections"), connections; };
    p.Processes = [this](Probes::Ctx) { return hit("Processes"), processes; };
    p.Services = [this](Probes::Ctx) { return hit("Services"), services; };
    p.Users = [this](Probes::Ctx) { return hit("Users"), users; };
    p.Ping = [this](Probes::Ctx, const std::vector<config::PingTarget>&) {
      return hit("Ping"), ping;
    };
    p.DNS = [this](Probes::Ctx, const std::vector<config::DNSTarget>&) { return hit("DNS"), dns; };
    p.Ports = [this](Probes::Ctx, const std::vector<config::MonitoredPort>&) {
      return hit("Ports"), ports;
    };
    return p;
  }
};

config::Config testConfig() {
  config::Config c;
  c.ServerName = "test server";
  c.HistoryMinutes = 30;
  c.CollectIntervalSeconds = 10;
  c.PingIntervalSeconds = 60;
  c.PortCheckIntervalSeconds = 30;
  c.Thresholds.CPUWarningPercent = 90;
  c.Thresholds.MemoryWarningPercent = 90;
  c.Thresholds.SwapWarningPercent = 80;
  c.Thresholds.DiskWarningPercent = 90;
  c.Thresholds.DiskCriticalPercent = 95;
  c.Thresholds.LoadWarningMultiplier = 2;
  c.Thresholds.PingLatencyWarningMs = 200;
  c.Thresholds.ProcessCPUWarningPercent = 80;
  return c;
}

// A collector over a FakeHost whose log lines are kept in `logText`.
struct Rig {
  explicit Rig(config::Config c = testConfig(), int64_t capacity = 180)
      : cfg(std::make_shared<config::Config>(std::move(c))),
        store(std::make_shared<history::Store>(capacity, cfg->CollectIntervalSeconds,
                                               cfg->HistoryMinutes)),
        log(std::make_shared<base::Logger>([this](std::string_view line) {
          std::lock_guard lock(logMu);
          logText += line;
        })) {
    host.system.Hostname = "web-01";
    host.system.OS = "debian";
    host.system.OSVersion = "12";
    host.system.Kernel = "6.1.0";
    host.system.Architecture = "x86_64";
    host.system.UptimeSeconds = 3600;
    host.system.BootTime = "2024-01-01T00:00:00Z";
    host.cpu.Model = "Real CPU";
    host.cpu.Cores = 4;
    host.cpu.UsagePercent = 12.5;
    host.cpu.LoadAverage = {0.5, 0.4, 0.3};
    host.temperature = 48.5;
    host.memory.TotalBytes = 8000;
    host.memory.UsedBytes = 2000;
    host.memory.UsagePercent = 25;
    host.memory.SwapUsagePercent = 5;
    host.disks = std::vector<r::DiskInfo>{disk("/dev/sda1", "/boot", 30, 100, 30),
                                          disk("/dev/sda2", "/", 40, 1000, 400)};
    host.network.PrimaryInterface = "eth0";
    host.network.TotalRxBytes = 111;
    host.network.TotalTxBytes = 222;
    host.processes.Processes.Total = 2;
    host.processes.TopCPU =
        std::vector<r::ProcessTopEntry>{top(10, "nginx", 5), top(11, "sshd", 1)};
    host.processes.TopMemory = std::vector<r::ProcessTopEntry>{top(11, "sshd", 1)};
    host.processes.CompactCPU = {{10, "nginx", 5, 1}};
    host.processes.CompactMemory = {{11, "sshd", 1, 1}};
    host.users =
        std::vector<r::UserInfo>{{"alice", "pts/3", "192.168.1.5", "2024-01-15T07:00:00Z"}};
    col = std::make_shared<Collector>(cfg, store, log, host.probes());
  }

  std::string logs() {
    std::lock_guard lock(logMu);
    return logText;
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<history::Store> store;
  std::mutex logMu;
  std::string logText;
  std::shared_ptr<base::Logger> log;
  FakeHost host;
  std::shared_ptr<Collector> col;
  base::Context run = base::Context::Background();
};

// ---------------------------------------------------------------- general collection

TEST(Collector, GeneralCollectionCallsProbesInOrderAndInstalls) {
  Rig rig;
  rig.host.cpu.UsagePercent = 95;  // raises the CPU alert
  const auto before = std::chrono::system_clock::now();
  rig.col->collectGeneral(rig.run);

  EXPECT_EQ(rig.host.calls,
            (std::vector<std::string>{"System", "CPU", "Temperature", "Memory", "Disks", "DiskIO",
                                      "Network", "Connections", "Processes", "Services", "Users"}));
  const auto st = rig.col->GetSnapshot();
  ASSERT_TRUE(st.Current);
  EXPECT_TRUE(st.Ready);
  EXPECT_FALSE(st.Stale);
  const Snapshot& s = *st.Current;
  EXPECT_EQ(s.ServerName, "test server");
  EXPECT_GE(std::chrono::floor<std::chrono::seconds>(s.Updated),
            std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_EQ(s.System.Hostname, "web-01");
  EXPECT_EQ(s.CPU.TemperatureCelsius, 48.5);
  EXPECT_FALSE(s.CPU.History.Samples.has_value());  // filled only by the view
  EXPECT_EQ(s.PrimaryDisk.MountPoint, "/");
  EXPECT_EQ(s.PrimaryDisk.UsagePercent, 40);
  EXPECT_EQ(s.TopCPU->size(), 2u);
  ASSERT_TRUE(s.Services.has_value());
  ASSERT_TRUE(s.Alerts.has_value());
  EXPECT_EQ(s.Alerts->at(0).Type, "cpu_usage");
  EXPECT_FALSE(s.Ports.has_value());  // no port pass yet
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
  rig.col->collectGeneral(rig.run);
  ASSERT_TRUE(rig.col->GetSnapshot().Current->Services.has_value());
  rig.host.services = base::Error{"listing services: exit status 1"};
  rig.col->collectGeneral(rig.run);
  EXPECT_FALSE(rig.col->GetSnapshot().Current->Services.has_value());
}

TEST(Collector, PingAndPortResultsAreCarriedForwardAndAlerted) {
  Rig rig;
  rig.host.ping.InternetStatus = "offline";
  rig.host.dns.ConfiguredServers = std::vector<std::string>{"127.0.0.1"};
  rig.host.ports = std::vector<r::PortInfo>{port("SSH", 22, true, "closed")};

  // Before any general collection: a partial snapshot, not ready, alerts untouched.
  rig.col->collectPing(rig.run);
  auto st = rig.col->GetSnapshot();
  ASSERT_TRUE(st.Current);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.Current->ServerName, "test server");
  EXPECT_EQ(st.Current->Ping.InternetStatus, "offline");
  EXPECT_FALSE(st.Current->Alerts.has_value());
  EXPECT_EQ(rig.col->SnapshotForAPI(), nullptr);  // partial does not count as ready
  EXPECT_EQ(rig.col->Status().Status, "collecting");

  // The general collection carries the ping results forward and alerts on them.
  rig.col->collectGeneral(rig.run);
  st = rig.col->GetSnapshot();
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.Current->DNS.ConfiguredServers->at(0), "127.0.0.1");
  ASSERT_TRUE(st.Current->Alerts);
  EXPECT_EQ(st.Current->Alerts->at(0).Type, "internet_offline");

  // Once ready, a port update re-evaluates every rule on the updated record.
  const auto beforePorts = st.Current;
  rig.col->collectPorts(rig.run);
  st = rig.col->GetSnapshot();
  EXPECT_NE(st.Current, beforePorts);
  ASSERT_TRUE(st.Current->Alerts);
  ASSERT_EQ(st.Current->Alerts->size(), 2u);
  EXPECT_EQ(st.Current->Alerts->at(1).Message, "Monitored port SSH (22) is closed");
  EXPECT_EQ(st.Current->System.Hostname, "web-01");  // the rest copied
  EXPECT_EQ(beforePorts->Ports, std::nullopt);       // the old snapshot never changes

  // And the next general collection keeps the port results.
  rig.col->collectGeneral(rig.run);
  EXPECT_EQ(rig.col->GetSnapshot().Current->Ports->size(), 1u);
  EXPECT_EQ(rig.host.count("Ports"), 1);
  EXPECT_EQ(rig.host.count("DNS"), 1);
}

TEST(Collector, FaultInGeneralCollectionKeepsLastSnapshotAndLogs) {
  Rig rig;
  int diskCalls = 0;
  rig.host.onCall = [&](const std::string& name) {
    if (name == "Disks" && ++diskCalls == 3) throw std::runtime_error("disk table exploded");
  };
  rig.col->collectGeneral(rig.run);
  rig.col->collectGeneral(rig.run);
  const auto second = rig.col->GetSnapshot().Current;
  rig.col->collectGeneral(rig.run);

  const auto st = rig.col->GetSnapshot();
  EXPECT_EQ(st.Current, second);
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(rig.store->GeneralPosition().Count, 2);
  EXPECT_EQ(rig.store->ProcessPosition().Count, 2);
  EXPECT_EQ(rig.host.count("DiskIO"), 2);  // the run ended at the fault
  EXPECT_NE(
      rig.logs().find(" level=ERROR msg=\"collection panic\" error=\"disk table exploded\"\n"),
      std::string::npos)
      << rig.logs();

  // The loop carries on: the next run installs normally.
  rig.col->collectGeneral(rig.run);
  EXPECT_NE(rig.col->GetSnapshot().Current, second);
  EXPECT_EQ(rig.store->GeneralPosition().Count, 3);
}

TEST(Collector, FaultsInPingAndPortPassesAreContained) {
  struct Case {
    const char* name;
    const char* probe;
    std::function<void(Collector&, const base::Context&)> run;
  } cases[] = {
      {"ping", "Ping", [](Collector& c, const base::Context& ctx) { c.collectPing(ctx); }},
      {"dns", "DNS", [](Collector& c, const base::Context& ctx) { c.collectPing(ctx); }},
      {"ports", "Ports", [](Collector& c, const base::Context& ctx) { c.collectPorts(ctx); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.col->collectGeneral(rig.run);
    const auto before = rig.col->GetSnapshot().Current;
    rig.host.onCall = [&](const std::string& name) {
      if (name == c.probe) throw std::runtime_error("boom");
    };
    c.run(*rig.col, rig.run);
    EXPECT_EQ(rig.col->GetSnapshot().Current, before) << c.name;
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
struct SimRun {
  struct Event {
    std::string task;
    double start;
    double end;
  };

  SimRun(Rig& rig, double generalSeconds, double pingSeconds, double portSeconds, double limit)
      : rig_(rig), limit_(limit) {
    LoopClock clock;
    clock.Now = [this] { return now_; };
    clock.SleepUntil = [this](const base::Context& ctx, LoopClock::TimePoint until) {
      if (ctx.Done()) return;
      if (until > at(limit_)) {
        ctx.Cancel();
        return;
      }
      now_ = std::max(now_, until);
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

  std::vector<Event> events;

 private:
  static LoopClock::TimePoint at(double s) {
    return LoopClock::TimePoint{} + std::chrono::duration_cast<LoopClock::TimePoint::duration>(
                                        std::chrono::duration<double>(s));
  }
  double seconds() const { return std::chrono::duration<double>(now_.time_since_epoch()).count(); }
  void begin(const char* task, double length) {
    const double start = seconds();
    now_ += std::chrono::duration_cast<LoopClock::TimePoint::duration>(
        std::chrono::duration<double>(length));
    events.push_back({task, start, seconds()});
    // A loop that never sleeps still has to stop somewhere.
    if (seconds() > limit_) rig_.run.Cancel();
  }

  Rig& rig_;
  double limit_;
  LoopClock::TimePoint now_{};
};

TEST(CollectorLoop, Cadence) {
  struct Case {
    const char* name;
    int64_t general, ping, ports;  // intervals, seconds
    double generalTakes;
    double limit;
    std::vector<double> wantGeneral, wantPing, wantPorts;
  } cases[] = {
      {"quiet run, grids from the end of the first collection",
       10,
       60,
       30,
       2,
       125,
       {0, 12, 22, 32, 42, 52, 62, 72, 82, 92, 102, 112, 122},
       {64, 124},
       {34, 64, 94, 124}},
      {"first ping and port one interval after the first collection",
       10,
       3,
       5,
       2,
       9,
       {0},
       {5, 8},
       {7}},
      {"overrunning collections run back to back, missed periods dropped",
       10,
       3600,
       3600,
       25,
       150,
       {0, 35, 60, 85, 110, 135},
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto cfg = testConfig();
    cfg.CollectIntervalSeconds = c.general;
    cfg.PingIntervalSeconds = c.ping;
    cfg.PortCheckIntervalSeconds = c.ports;
    Rig rig(cfg);
    SimRun sim(rig, c.generalTakes, 0, 0, c.limit);
    sim.Run();
    EXPECT_EQ(sim.starts("G"), c.wantGeneral) << c.name;
    EXPECT_EQ(sim.starts("P"), c.wantPing) << c.name;
    EXPECT_EQ(sim.starts("O"), c.wantPorts) << c.name;
    // Serial: no collection starts before the previous one ended.
    for (size_t i = 1; i < sim.events.size(); ++i) {
      EXPECT_GE(sim.events[i].start, sim.events[i - 1].end) << c.name << " event " << i;
    }
    EXPECT_EQ(rig.host.count("DNS"), rig.host.count("Ping")) << c.name;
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
  cfg.PingIntervalSeconds = 1;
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

// ---------------------------------------------------------------- views

TEST(Views, BeforeTheFirstCollection) {
  Rig rig;
  const auto status = rig.col->Status();
  EXPECT_EQ(status.ServerName, "test server");
  EXPECT_EQ(status.Status, "collecting");
  EXPECT_EQ(status.Hostname, "");
  EXPECT_EQ(status.AgentVersion, "");
  EXPECT_EQ(status.LastUpdated.size(), 20u);  // the current time, RFC 3339
  EXPECT_EQ(status.LastUpdated.back(), 'Z');

  const auto cpu = rig.col->CPUData();
  EXPECT_EQ(cpu.Model, "");
  EXPECT_FALSE(cpu.PerCoreUsage.has_value());
  EXPECT_FALSE(cpu.TemperatureCelsius.has_value());
  EXPECT_EQ(cpu.History.IntervalSeconds, 0);
  EXPECT_FALSE(cpu.History.Samples.has_value());

  const auto mem = rig.col->MemoryData();
  EXPECT_EQ(mem.TotalBytes, 0u);
  EXPECT_EQ(mem.History.IntervalSeconds, 0);
  EXPECT_FALSE(mem.History.Samples.has_value());

  const auto dash = rig.col->Dashboard();
  EXPECT_EQ(dash.Status.Status, "");
  EXPECT_EQ(dash.Status.ServerName, "");
  EXPECT_FALSE(dash.TopCPU.has_value());
  EXPECT_FALSE(dash.RecentHistory.has_value());

  const auto hist = rig.col->GeneralHistory();
  EXPECT_EQ(hist.IntervalSeconds, 10);
  EXPECT_EQ(hist.HistoryMinutes, 30);
  EXPECT_EQ(hist.Capacity, 180);
  EXPECT_EQ(hist.SampleCount, 0);
  ASSERT_TRUE(hist.Samples.has_value());
  EXPECT_TRUE(hist.Samples->empty());

  const auto ph = rig.col->ProcessHistory();
  ASSERT_TRUE(ph.Samples.has_value());
  EXPECT_TRUE(ph.Samples->empty());

  EXPECT_EQ(rig.col->SnapshotForAPI(), nullptr);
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
  rig.col->collectPing(rig.run);
  rig.col->collectGeneral(rig.run);
  const auto snap = rig.col->GetSnapshot().Current;

  const auto status = rig.col->Status();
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
  EXPECT_EQ(status.LastUpdated, r::RFC3339(snap->Updated));

  const auto cpu = rig.col->CPUData();
  EXPECT_EQ(cpu.Model, "Real CPU");
  EXPECT_EQ(cpu.TemperatureCelsius, 48.5);
  EXPECT_EQ(cpu.History.IntervalSeconds, 10);
  ASSERT_TRUE(cpu.History.Samples);
  EXPECT_EQ(cpu.History.Samples->size(), 1u);

  const auto mem = rig.col->MemoryData();
  EXPECT_EQ(mem.TotalBytes, 8000u);
  ASSERT_TRUE(mem.History.Samples);
  EXPECT_EQ(mem.History.Samples->at(0).UsagePercent, 25);

  EXPECT_EQ(rig.col->SnapshotForAPI(), snap);  // the installed record itself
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
  for (const auto& c : cases) {
    Rig rig;
    std::vector<r::ProcessTopEntry> tops;
    for (int i = 0; i < c.topEntries; ++i) tops.push_back(top(100 + i, "p", 50.0 - i));
    rig.host.processes.TopCPU = tops;
    rig.host.processes.TopMemory = std::nullopt;
    rig.host.ports =
        std::vector<r::PortInfo>{port("A", 1, true, "closed"), port("B", 2, true, "open"),
                                 port("C", 3, false, "disabled"), port("D", 4, false, "closed")};
    for (int i = 1; i <= c.samples; ++i) {
      history::GeneralSample g;
      g.CPUUsagePercent = i;
      rig.store->AppendGeneral(g);
    }
    rig.col->collectPorts(rig.run);
    rig.col->collectGeneral(rig.run);
    const auto snap = rig.col->GetSnapshot().Current;

    const auto d = rig.col->Dashboard();
    ASSERT_TRUE(d.TopCPU) << c.name;
    ASSERT_EQ(d.TopCPU->size(), c.wantTop) << c.name;
    EXPECT_EQ(d.TopCPU->front().PID, 100) << c.name;
    EXPECT_EQ(d.TopCPU->back().PID, 100 + static_cast<int>(c.wantTop) - 1) << c.name;
    EXPECT_FALSE(d.TopMemory.has_value()) << c.name;  // absent stays absent
    EXPECT_EQ(d.PortsWithIssues, 1) << c.name;
    EXPECT_EQ(d.AlertsCount, static_cast<int32_t>(snap->Alerts ? snap->Alerts->size() : 0))
        << c.name;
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

TEST(Views, DemonstrationMasksOnlyWhatItShould) {
  auto cfg = testConfig();
  cfg.Demonstration = true;
  Rig rig(cfg);
  rig.host.ping.InternetStatus = "online";
  rig.host.ping.Targets =
      std::vector<r::PingTargetResult>{{"Local", "127.0.0.1", "online", 0.1, 0, "x"}};
  rig.host.dns.ConfiguredServers = std::vector<std::string>{"192.168.1.1"};
  rig.col->collectPing(rig.run);
  rig.col->collectGeneral(rig.run);
  const auto real = rig.col->GetSnapshot().Current;

  const auto status = rig.col->Status();
  EXPECT_EQ(status.Hostname, "demo-host");
  EXPECT_EQ(status.ServerName, "test server");
  EXPECT_EQ(status.Kernel, "6.1.0");

  const auto cpu = rig.col->CPUData();
  EXPECT_EQ(cpu.Model, "Real CPU");
  EXPECT_FALSE(cpu.TemperatureCelsius.has_value());

  EXPECT_EQ(rig.col->MemoryData().TotalBytes, 8000u);

  const auto a = rig.col->SnapshotForAPI();
  const auto b = rig.col->SnapshotForAPI();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, real);
  EXPECT_NE(a, b);  // each request its own copy
  EXPECT_EQ(a->System.Hostname, "demo-host");
  EXPECT_EQ(a->System.Kernel, "6.1.0");
  EXPECT_EQ(a->PrimaryDisk.MountPoint, "/demo/mount-1");
  EXPECT_EQ(a->Disks->at(1).MountPoint, "/demo/mount-2");  // the real "/" is second
  EXPECT_EQ(a->DNS.ConfiguredServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(a->Ping.Targets->at(0).Host, "127.0.0.1");  // ping unmasked
  EXPECT_EQ(a->CPU.Model, "Real CPU");
  EXPECT_EQ(a->Users->at(0).Username, "demo-user-1");
  EXPECT_EQ(a->ServerName, "test server");

  const auto d = rig.col->Dashboard();
  EXPECT_EQ(d.Status.Hostname, "demo-host");
  EXPECT_EQ(d.Disk.MountPoint, "/demo/mount-1");
  EXPECT_EQ(d.TopCPU->at(0).Name, "demo-nginx");
  EXPECT_EQ(d.TopCPU->at(0).User, "demo-user");
  EXPECT_EQ(d.RecentHistory->at(0).TopProcesses->at(0).Name, "demo-nginx");

  EXPECT_EQ(rig.col->GeneralHistory().Samples->at(0).TopProcesses->at(0).Name, "demo-nginx");
  const auto ph = rig.col->ProcessHistory();
  EXPECT_EQ(ph.Samples->at(0).TopCPU->at(0).Name, "demo-nginx");
  EXPECT_EQ(ph.Samples->at(0).TopMemory->at(0).Name, "demo-sshd");
}

TEST(Views, MaskingNeverReachesTheSnapshotOrTheStore) {
  auto cfg = testConfig();
  cfg.Demonstration = true;
  Rig rig(cfg);
  rig.host.ports = std::vector<r::PortInfo>{port("SSH", 22, true, "open")};
  rig.host.ports->at(0).ProcessName = "sshd";
  rig.col->collectPorts(rig.run);
  rig.col->collectGeneral(rig.run);
  const auto real = rig.col->GetSnapshot().Current;
  const std::string snapBefore = r::ToJson(real->System) + r::ToJson(real->Disks) +
                                 r::ToJson(real->Network) + r::ToJson(real->TopCPU) +
                                 r::ToJson(real->Ports) + r::ToJson(real->Users) +
                                 r::ToJson(real->PrimaryDisk);
  const std::string storeBefore =
      r::ToJson(rig.store->GeneralHistoryData()) + r::ToJson(rig.store->ProcessHistoryData());

  for (int i = 0; i < 3; ++i) {
    (void)rig.col->SnapshotForAPI();
    (void)rig.col->Dashboard();
    (void)rig.col->GeneralHistory();
    (void)rig.col->ProcessHistory();
    (void)rig.col->Status();
  }

  EXPECT_EQ(rig.col->GetSnapshot().Current, real);
  EXPECT_EQ(r::ToJson(real->System) + r::ToJson(real->Disks) + r::ToJson(real->Network) +
                r::ToJson(real->TopCPU) + r::ToJson(real->Ports) + r::ToJson(real->Users) +
                r::ToJson(real->PrimaryDisk),
            snapBefore);
  EXPECT_EQ(r::ToJson(rig.store->GeneralHistoryData()) + r::ToJson(rig.store->ProcessHistoryData()),
            storeBefore);
  EXPECT_NE(snapBefore.find("web-01"), std::string::npos);
  EXPECT_NE(storeBefore.find("\"nginx\""), std::string::npos);
}

TEST(Views, ReadersNeverSeeAHalfBuiltSnapshot) {
  auto cfg = testConfig();
  cfg.CollectIntervalSeconds = 1;
  Rig rig(cfg);
  rig.col->collectGeneral(rig.run);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const auto s = rig.col->SnapshotForAPI();
      ASSERT_TRUE(s);
      ASSERT_EQ(s->System.Hostname, "web-01");
      ASSERT_EQ(s->Disks->size(), 2u);
      (void)rig.col->Dashboard();
    }
  });
  for (int i = 0; i < 200; ++i) {
    rig.col->collectGeneral(rig.run);
    rig.col->collectPorts(rig.run);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(rig.store->GeneralPosition().Count, 180);
}

TEST(Collector, UptimeCountsWholeSecondsFromConstruction) {
  Rig rig;
  EXPECT_GE(rig.col->UptimeSeconds(), 0);
  EXPECT_LT(rig.col->UptimeSeconds(), 60);
}

}  // namespace
