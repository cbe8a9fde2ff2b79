#pragma once

// A router over a collector fed by the sample router host, with a logger that keeps its lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/views.hpp"
#include "auth/auth.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "history/store.hpp"
#include "support/sample_host.hpp"

namespace tarnwick::api::testing {

namespace r = tarnwick::records;

inline constexpr const char* kApiToken = "routerTestTokenAbcdefghijklmnopqrstuvwxy";

/// Log lines kept in memory; safe across the server's threads.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  std::shared_ptr<base::Logger> Logger() {
    return std::make_shared<base::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

/// The small fixed host the router tests and the golden answers read.
inline ::tarnwick::testing::SampleHost SampleRouterHost() {
  ::tarnwick::testing::SampleHost h;
  h.system = ::tarnwick::testing::debianSystem("testhost");
  h.system.CPUCores = 2;
  h.cpu.Model = "Test CPU";
  h.cpu.Cores = 2;
  h.cpu.Threads = 4;
  h.cpu.UsagePercent = 12.5;
  h.cpu.PerCoreUsage = std::vector<r::CoreUsage>{{0, 10}, {1, 15}};
  h.memory.TotalBytes = 1000;
  h.memory.UsedBytes = 250;
  h.memory.UsagePercent = 25;
  r::DiskInfo d = ::tarnwick::testing::disk("/dev/sda1", "/", 40, 100, 40);
  d.FreeBytes = 60;
  h.disks = std::vector<r::DiskInfo>{d};
  r::DiskIOInfo io;
  io.Device = "sda";
  io.ReadBytes = 18446744073709551615ULL;
  h.diskIO = std::vector<r::DiskIOInfo>{io};
  h.network.PrimaryInterface = "eth0";
  r::NetworkInterface i;
  i.Name = "eth0";
  i.IPs = std::vector<std::string>{"192.0.2.10/24"};
  i.IsUp = true;
  h.network.Interfaces = std::vector<r::NetworkInterface>{i};
  r::ConnectionInfo ci;
  ci.Protocol = "tcp";
  ci.LocalAddress = "127.0.0.1:22";
  ci.RemoteAddress = "127.0.0.1:50000";
  ci.State = "ESTABLISHED";
  h.connections.Connections = std::vector<r::ConnectionInfo>{ci, ci};
  h.connections.Total = 7;
  r::ProcessInfo pi;
  pi.PID = 1;
  pi.Name = "init";
  pi.User = "root";
  h.processes.Processes.Total = 1;
  h.processes.Processes.Processes = std::vector<r::ProcessInfo>{pi};
  r::ProcessTopEntry t;
  t.PID = 1;
  t.Name = "init";
  t.User = "root";
  h.processes.TopCPU = std::vector<r::ProcessTopEntry>{t};
  h.processes.TopMemory = std::vector<r::ProcessTopEntry>{t};
  r::ServiceInfo sv;
  sv.Name = "ssh.service";
  sv.Status = "running";
  sv.Active = true;
  sv.Enabled = true;
  sv.Description = "OpenBSD Secure Shell server";
  h.services = r::List<r::ServiceInfo>{{sv, sv, sv}};
  h.users = std::vector<r::UserInfo>{};
  h.ping.InternetStatus = "online";
  h.ports = std::vector<r::PortInfo>{};
  return h;
}

/// Probes that answer the sample router host without touching the real one.
inline collector::Probes FakeProbes() { return SampleRouterHost().FixedProbes(); }

/// A configuration without any reachability target.
inline std::shared_ptr<config::Config> TestConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->ServerName = "test server";
  cfg->ListenHost = "127.0.0.1";
  cfg->Token = kApiToken;
  cfg->HistoryMinutes = 1;
  cfg->CollectIntervalSeconds = 10;
  cfg->PingIntervalSeconds = 30;
  cfg->PortCheckIntervalSeconds = 60;
  cfg->MonitoredPorts = std::vector<config::MonitoredPort>{};
  cfg->PingTargets = std::vector<config::PingTarget>{};
  cfg->DNSTargets = std::vector<config::DNSTarget>{};
  cfg->Thresholds = config::DefaultThresholds();
  return cfg;
}

/// Everything a router needs, wired together; nothing collected until Collect().
struct RouterFixture {
  LogLines logs;
  std::shared_ptr<config::Config> cfg = TestConfig();
  std::shared_ptr<base::Logger> log = logs.Logger();
  std::shared_ptr<history::Store> store = std::make_shared<history::Store>(6, 10, 1);
  std::shared_ptr<collector::Collector> col =
      std::make_shared<collector::Collector>(cfg, store, log, FakeProbes());
  Router router{col, cfg, log};

  /// Runs one general collection; false when the collector installed no snapshot.
  bool Collect() {
    col->CollectGeneral(base::Context::Background());
    return api::ServedSnapshot(*col) != nullptr;
  }
};

/// A request with the given method, target and header pairs.
inline Request MakeRequest(std::string_view method, std::string_view target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "localhost");
  for (auto& [k, v] : headers) req.set(k, v);
  return req;
}

/// The two token headers a client of the API sends.
inline std::vector<std::pair<std::string, std::string>> AuthHeaders() {
  return {{"Authorization", std::string("Bearer ") + kApiToken}, {"X-App-Token", auth::AppToken()}};
}

}  // namespace tarnwick::api::testing
