#pragma once

// One complete collection result, shaped like the answers.

#include <string>

#include "records/records.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// One complete collection result, held in the records the routes serve: a route writes
/// its member as it is. Immutable once installed: every update builds a new record (lists
/// may be shared with the predecessor since neither side edits them).
struct Snapshot {
  r::Time Updated{};
  std::string ServerName;
  r::SystemData System;
  r::CPUData CPU;
  r::MemoryData Memory;
  r::DisksData Disks;
  r::DiskIOData DiskIO;
  r::NetworkData Network;
  r::ConnectionsData Connections;
  r::ProcessesData Processes;
  r::ProcessesTopData Top;
  r::PortsData Ports;
  r::PingData Ping;
  r::DNSData DNS;
  r::ServicesData Services;
  r::UsersData Users;
  r::AlertsData Alerts;
  r::DashboardDisk PrimaryDisk;
};

}  // namespace tarnwick::collector
