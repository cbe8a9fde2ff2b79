#pragma once

#include <cstdint>
#include <string>

#include "response/records.hpp"
#include "response/timestamp.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::response;

/// One complete collection result. Immutable once installed: every update builds a new
/// record (lists may be shared with the predecessor since neither side edits them).
struct Snapshot {
  r::Time Updated{};
  std::string ServerName;
  r::SystemData System;
  r::CPUData CPU;
  r::MemoryData Memory;
  r::List<r::DiskInfo> Disks;
  r::List<r::DiskIOInfo> DiskIO;
  r::NetworkData Network;
  r::List<r::ConnectionInfo> Connections;
  int32_t ConnectionsTotal = 0;
  r::ProcessesData Processes;
  r::List<r::ProcessTopEntry> TopCPU;
  r::List<r::ProcessTopEntry> TopMemory;
  r::List<r::ProcessIOEntry> TopIO;
  r::List<r::PortInfo> Ports;
  r::PingData Ping;
  r::DNSData DNS;
  r::List<r::ServiceInfo> Services;
  r::List<r::UserInfo> Users;
  r::List<r::Alert> Alerts;
  r::DashboardDisk PrimaryDisk;
};

}  // namespace tarnwick::collector
