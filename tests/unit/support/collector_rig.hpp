#pragma once

// A collector over the sample host's probes for the engine and view tests: what each probe
// reports is a member to set, and every probe call is recorded.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "history/store.hpp"
#include "support/sample_host.hpp"

namespace tarnwick::testing {

using collector::Collector;
using collector::Probes;
using collector::ProcessResults;
using collector::SharedReadings;

// The sample host with a record of the calls made to its probes.
struct FakeHost : SampleHost {
  std::mutex mu;
  std::vector<std::string> calls;
  /// The shared readings are numbered by their PhysicalCores: 1 for the first taken.
  int readingsTaken = 0;
  /// The numbers of the shared readings each probe that takes them was handed, in order.
  std::map<std::string, std::vector<int>> handed;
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
    Probes p = LiveProbes([this](const std::string& name, const SharedReadings* shared) {
      if (shared != nullptr) {
        std::lock_guard lock(mu);
        handed[name].push_back(shared->PhysicalCores.value_or(0));
      }
      hit(name);
    });
    p.Readings = [this](Probes::Ctx) {
      hit("Readings");
      SharedReadings s;
      std::lock_guard lock(mu);
      s.PhysicalCores = ++readingsTaken;
      return s;
    };
    return p;
  }
};

inline config::Config testConfig() {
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
    host.system = debianSystem("web-01");
    host.system.BootTime = records::Time(std::chrono::seconds(1704067200));  // 2024-01-01
    host.cpu.Model = "Real CPU";
    host.cpu.Cores = 4;
    host.cpu.UsagePercent = 12.5;
    host.cpu.LoadAverage = {0.5, 0.4, 0.3};
    host.temperature = 48.5;
    host.memory.TotalBytes = 8000;
    host.memory.UsedBytes = 2000;
    host.memory.UsagePercent = 25;
    host.memory.SwapUsagePercent = 5;
    host.disks = std::vector<records::DiskInfo>{disk("/dev/sda1", "/boot", 30, 100, 30),
                                                disk("/dev/sda2", "/", 40, 1000, 400)};
    host.network.PrimaryInterface = "eth0";
    host.network.TotalRxBytes = 111;
    host.network.TotalTxBytes = 222;
    host.processes.Processes.Total = 2;
    host.processes.TopCPU =
        std::vector<records::ProcessTopEntry>{top(10, "nginx", 5), top(11, "sshd", 1)};
    host.processes.TopMemory = std::vector<records::ProcessTopEntry>{top(11, "sshd", 1)};
    host.processes.CompactCPU = {{10, "nginx", 5, 1}};
    host.processes.CompactMemory = {{11, "sshd", 1, 1}};
    host.users = std::vector<records::UserInfo>{
        {"alice", "pts/3", "192.168.1.5", records::Time(std::chrono::seconds(1705302000))}};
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

}  // namespace tarnwick::testing
