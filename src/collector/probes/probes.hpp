#pragma once

// The seam between the collector and the host: one function per probe. Probes::ForHost
// wires the real probes; tests replace single members (a fake disk probe that throws, a
// probe that counts calls) without touching the host.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "base/logger.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/readings.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

struct Probes {
  using Ctx = const base::Context&;
  using Shared = const SharedReadings&;
  /// Called first in every general collection: probes whose answers come from another
  /// process ask here, so the answers arrive while the CPU is sampled. Never waits; may be
  /// empty.
  std::function<void(Ctx)> Begin;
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
  /// The processes of /proc, listed once for the connection and process probes, which run
  /// one right after the other. May be empty: they are then handed nullopt.
  std::function<ProcessIds(Ctx)> Pids;
  using Listed = const ProcessIds&;
  std::function<r::ConnectionsData(Ctx, Listed)> Connections;
  /// CollectProcesses and CollectProcessesTop over one reading of /proc.
  std::function<ProcessResults(Ctx, Shared, Listed)> Processes;
  /// Absent list and an error when the listing fails; absent list, no error, when
  /// systemctl is missing and there is no systemd to ask over the bus.
  std::function<base::Result<r::List<r::ServiceInfo>>(Ctx)> Services;
  std::function<r::List<r::UserInfo>(Ctx)> Users;
  std::function<r::PingData(Ctx, const std::vector<config::PingTarget>&)> Ping;
  std::function<r::DNSData(Ctx, const std::vector<config::DNSTarget>&)> DNS;
  std::function<r::List<r::PortInfo>(Ctx, const std::vector<config::MonitoredPort>&)> Ports;

  /// The real probes reading the host under `host` (its root is "/" in production). `log`
  /// (may be null) gets the services probe's one line per change of its source.
  static Probes ForHost(const base::HostFs& host, std::shared_ptr<base::Logger> log = nullptr);
};

}  // namespace tarnwick::collector
