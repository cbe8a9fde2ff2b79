#pragma once

// The seam between the collector and the host: one function per probe. Probes::ForHost
// wires the real probes; tests replace single members (a fake disk probe that throws, a
// probe that counts calls) without touching the host.

#include <functional>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/readings.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

struct Probes {
  using Ctx = const base::Context&;
  using Shared = const SharedReadings&;
  /// The readings the system, CPU, temperature, memory and process probes share: taken once
  /// per general collection, before them, and handed to each.
  std::function<SharedReadings(Ctx)> Readings;
  std::function<r::SystemData(Ctx, Shared)> System;
  std::function<r::CPUData(Ctx, Shared)> CPU;
  std::function<std::optional<double>(Ctx, Shared)> Temperature;
  std::function<r::MemoryData(Ctx, Shared)> Memory;
  std::function<r::List<r::DiskInfo>(Ctx)> Disks;
  std::function<r::List<r::DiskIOInfo>(Ctx)> DiskIO;
  std::function<r::NetworkData(Ctx)> Network;
  std::function<r::ConnectionsData(Ctx)> Connections;
  /// CollectProcesses and CollectProcessesTop over one reading of /proc.
  std::function<ProcessResults(Ctx, Shared)> Processes;
  /// Absent list and an error when the listing fails; absent list, no error, when
  /// systemctl is missing.
  std::function<base::Result<r::List<r::ServiceInfo>>(Ctx)> Services;
  std::function<r::List<r::UserInfo>(Ctx)> Users;
  std::function<r::PingData(Ctx, const std::vector<config::PingTarget>&)> Ping;
  std::function<r::DNSData(Ctx, const std::vector<config::DNSTarget>&)> DNS;
  std::function<r::List<r::PortInfo>(Ctx, const std::vector<config::MonitoredPort>&)> Ports;

  /// The real probes reading the host under `host` (its root is "/" in production).
  static Probes ForHost(const base::HostFs& host);
};

}  // namespace tarnwick::collector
