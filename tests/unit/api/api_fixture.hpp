#pragma once

// A router over a collector fed by small fake probes, with a logger that keeps its lines.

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

/// Probes that answer small fixed records without touching the host.
inline collector::Probes FakeProbes() {
  collector::Probes p;
  p.Readings = [](auto&) { return collector::SharedReadings{}; };
  p.System = [](auto&, auto&) {
    r::SystemData s;
    s.Hostname = "testhost";
    s.OS = "debian";
    s.OSVersion = "12";
    s.Kernel = "6.1.0";
    s.Architecture = "x86_64";
    s.UptimeSeconds = 3600;
    s.CPUCores = 2;
    return s;
  };
  p.CPU = [](auto&, auto&) {
    r::CPUData c;
    c.Model = "Test CPU";
    c.Cores = 2;
    c.Threads = 4;
    c.UsagePercent = 12.5;
    c.PerCoreUsage = std::vector<r::CoreUsage>{{0, 10}, {1, 15}};
    return c;
  };
  p.Temperature = [](auto&, auto&) { return std::optional<double>{}; };
  p.Memory = [](auto&, auto&) {
    r::MemoryData m;
    m.TotalBytes = 1000;
    m.UsedBytes = 250;
    m.UsagePercent = 25;
    return m;
  };
  p.Disks = [](auto&) {
    r::DiskInfo d;
    d.Device = "/dev/sda1";
    d.MountPoint = "/";
    d.Filesystem = "ext4";
    d.TotalBytes = 100;
    d.UsedBytes = 40;
    d.FreeBytes = 60;
    d.UsagePercent = 40;
    return r::List<r::DiskInfo>{{d}};
  };
  p.DiskIO = [](auto&) {
    r::DiskIOInfo d;
    d.Device = "sda";
    d.ReadBytes = 18446744073709551615ULL;
    return r::List<r::DiskIOInfo>{{d}};
  };
  p.Network = [](auto&) {
    r::NetworkData n;
    n.PrimaryInterface = "eth0";
    r::NetworkInterface i;
    i.Name = "eth0";
    i.IPs = std::vector<std::string>{"192.0.2.10/24"};
    i.IsUp = true;
    n.Interfaces = std::vector<r::NetworkInterface>{i};
    return n;
  };
  p.Connections = [](auto&) {
    r::ConnectionsData c;
    r::ConnectionInfo ci;
    ci.Protocol = "tcp";
    ci.LocalAddress = "127.0.0.1:22";
    ci.RemoteAddress = "127.0.0.1:50000";
    ci.State = "ESTABLISHED";
    c.Connections = std::vector<r::ConnectionInfo>{ci, ci};
    c.Total = 7;
    return c;
  };
  p.Processes = [](auto&, auto&) {
    collector::ProcessResults pr;
    r::ProcessInfo pi;
    pi.PID = 1;
    pi.Name = "init";
    pi.User = "root";
    pr.Processes.Total = 1;
    pr.Processes.Processes = std::vector<r::ProcessInfo>{pi};
    r::ProcessTopEntry t;
    t.PID = 1;
    t.Name = "init";
    t.User = "root";
    pr.TopCPU = std::vector<r::ProcessTopEntry>{t};
    pr.TopMemory = std::vector<r::ProcessTopEntry>{t};
    return pr;
  };
  p.Services = [](auto&) -> base::Result<r::List<r::ServiceInfo>> {
    r::ServiceInfo s;
    s.Name = "ssh.service";
    s.Status = "running";
    s.Active = true;
    s.Enabled = true;
    s.Description = "OpenBSD Secure Shell server";
    return r::List<r::ServiceInfo>{{s, s, s}};
  };
  p.Users = [](auto&) { return r::List<r::UserInfo>{std::vector<r::UserInfo>{}}; };
  p.Ping = [](auto&, const std::vector<config::PingTarget>&) {
    r::PingData d;
    d.InternetStatus = "online";
    return d;
  };
  p.DNS = [](auto&, const std::vector<config::DNSTarget>&) { return r::DNSData{}; };
  p.Ports = [](auto&, const std::vector<config::MonitoredPort>&) {
    return r::List<r::PortInfo>{std::vector<r::PortInfo>{}};
  };
  return p;
}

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
