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
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// What the process probes return together: the detailed list and the ranked lists.
struct ProcessResults {
  r::ProcessesData Processes;
  r::List<r::ProcessTopEntry> TopCPU;
  r::List<r::ProcessTopEntry> TopMemory;
  r::List<r::ProcessIOEntry> TopIO;
  std::vector<r::ProcessSnapshot> CompactCPU;     ///< at most 5, by CPU, highest first
  std::vector<r::ProcessSnapshot> CompactMemory;  ///< at most 5, by memory, highest first
};

struct Probes {
  using Ctx = const base::Context&;
  std::function<r::SystemData(Ctx)> System;
  std::function<r::CPUData(Ctx)> CPU;
  std::function<std::optional<double>(Ctx)> Temperature;
  std::function<r::MemoryData(Ctx)> Memory;
  std::function<r::List<r::DiskInfo>(Ctx)> Disks;
  std::function<r::List<r::DiskIOInfo>(Ctx)> DiskIO;
  std::function<r::NetworkData(Ctx)> Network;
  std::function<r::ConnectionsData(Ctx)> Connections;
  /// CollectProcesses and CollectProcessesTop over one reading of /proc.
  std::function<ProcessResults(Ctx)> Processes;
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
