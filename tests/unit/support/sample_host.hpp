#pragma once

// The one builder of sample host data for the unit tests: what each probe reports, as
// members to set, handed to a collector as probes or put straight into a snapshot.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/collector.hpp"
#include "records/records.hpp"

namespace tarnwick::testing {

inline records::DiskInfo disk(const char* dev, const char* mount, double pct, uint64_t total,
                              uint64_t used) {
  records::DiskInfo d;
  d.Device = dev;
  d.MountPoint = mount;
  d.Filesystem = "ext4";
  d.UsagePercent = pct;
  d.TotalBytes = total;
  d.UsedBytes = used;
  return d;
}

/// A Debian 12 host named `hostname` on x86_64, up an hour.
inline records::SystemData debianSystem(const char* hostname) {
  records::SystemData s;
  s.Hostname = hostname;
  s.OS = "debian";
  s.OSVersion = "12";
  s.Kernel = "6.1.0";
  s.Architecture = "x86_64";
  s.UptimeSeconds = 3600;
  return s;
}

inline records::ProcessTopEntry top(int32_t pid, const char* name, double cpu) {
  records::ProcessTopEntry e;
  e.PID = pid;
  e.Name = name;
  e.CPUPercent = cpu;
  e.MemoryPercent = 1;
  e.User = "root";
  return e;
}

inline records::PortInfo port(const char* name, int32_t number, bool enabled, const char* status) {
  records::PortInfo p;
  p.Name = name;
  p.Port = number;
  p.Protocol = "tcp";
  p.Enabled = enabled;
  p.Status = status;
  return p;
}

/// What a host reports, probe by probe; everything empty until set.
struct SampleHost {
  records::SystemData system;
  records::CPUData cpu;
  std::optional<double> temperature;
  records::MemoryData memory;
  records::List<records::DiskInfo> disks;
  records::List<records::DiskIOInfo> diskIO;
  records::NetworkData network;
  records::ConnectionsData connections;
  collector::ProcessResults processes;
  base::Result<records::List<records::ServiceInfo>> services =
      records::List<records::ServiceInfo>(std::in_place);
  records::List<records::UserInfo> users;
  records::PingData ping;
  records::DNSData dns;
  records::List<records::PortInfo> ports;

  /// Hears every probe call before it answers: the probe's name and the shared readings
  /// handed to it (null for a probe that takes none).
  using OnCall = std::function<void(const std::string&, const collector::SharedReadings*)>;

  /// Probes answering this host's members as they are at each call, so the host must
  /// outlive them. The shared readings are empty.
  collector::Probes LiveProbes(OnCall onCall = {}) { return probesOver(this, std::move(onCall)); }
  /// Probes answering a copy of this host as it is now.
  [[nodiscard]] collector::Probes FixedProbes() const {
    return probesOver(std::make_shared<const SampleHost>(*this), {});
  }

  /// The members where the collections put them, with the same derived figures (services
  /// total, primary disk); no alerts.
  [[nodiscard]] collector::Snapshot Snapshot() const {
    collector::Snapshot s;
    s.System = system;
    s.CPU = cpu;
    s.CPU.TemperatureCelsius = temperature;
    s.Memory = memory;
    s.Disks.Disks = disks;
    s.DiskIO.Disks = diskIO;
    s.Network = network;
    s.Connections = connections;
    s.Processes = processes.Processes;
    s.Top.TopCPU = processes.TopCPU;
    s.Top.TopMemory = processes.TopMemory;
    s.Top.TopIO = processes.TopIO;
    if (services.ok()) s.Services.Services = services.value();
    s.Services.Total = records::ListSize(s.Services.Services);
    s.Users.Users = users;
    s.Ping = ping;
    s.DNS = dns;
    s.Ports.Ports = ports;
    s.PrimaryDisk = collector::DerivePrimaryDisk(s.Disks.Disks);
    return s;
  }

 private:
  // `host` points at the SampleHost read at each call: a plain pointer or a shared copy.
  template <class Host>
  static collector::Probes probesOver(Host host, OnCall onCall) {
    using collector::Probes;
    const auto hear = [onCall = std::move(onCall)](const char* name,
                                                   const collector::SharedReadings* shared) {
      if (onCall) onCall(name, shared);
    };
    Probes p;
    p.Readings = [](Probes::Ctx) { return collector::SharedReadings{}; };
    p.System = [=](Probes::Ctx, Probes::Shared s) { return hear("System", &s), host->system; };
    p.CPU = [=](Probes::Ctx, Probes::Shared s) { return hear("CPU", &s), host->cpu; };
    p.Temperature = [=](Probes::Ctx, Probes::Shared s) {
      return hear("Temperature", &s), host->temperature;
    };
    p.Memory = [=](Probes::Ctx, Probes::Shared s) { return hear("Memory", &s), host->memory; };
    p.Disks = [=](Probes::Ctx) { return hear("Disks", nullptr), host->disks; };
    p.DiskIO = [=](Probes::Ctx) { return hear("DiskIO", nullptr), host->diskIO; };
    p.Network = [=](Probes::Ctx) { return hear("Network", nullptr), host->network; };
    p.Connections = [=](Probes::Ctx, Probes::Listed) {
      return hear("Connections", nullptr), host->connections;
    };
    p.Processes = [=](Probes::Ctx, Probes::Shared s, Probes::Listed) {
      return hear("Processes", &s), host->processes;
    };
    p.Services = [=](Probes::Ctx) { return hear("Services", nullptr), host->services; };
    p.Users = [=](Probes::Ctx) { return hear("Users", nullptr), host->users; };
    p.Ping = [=](Probes::Ctx, const std::vector<config::PingTarget>&) {
      return hear("Ping", nullptr), host->ping;
    };
    p.DNS = [=](Probes::Ctx, const std::vector<config::DNSTarget>&) {
      return hear("DNS", nullptr), host->dns;
    };
    p.Ports = [=](Probes::Ctx, const std::vector<config::MonitoredPort>&) {
      return hear("Ports", nullptr), host->ports;
    };
    return p;
  }
};

}  // namespace tarnwick::testing
