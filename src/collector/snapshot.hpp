#pragma once

// One complete collection result, shaped like the answers.

#include <string>
#include <vector>

#include "records/records.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// What one alert is about, beside the served record: the rule it comes from (the same for
/// both levels of a disk), and the subject it names under its label ("mount_point",
/// "target", "port", "process", "service"); both subject members are empty for host-wide
/// rules.
struct AlertSubject {
  std::string Rule;
  std::string Label;
  std::string Value;
};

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
  /// What each entry of Alerts is about, in the same order; never served.
  std::vector<AlertSubject> AlertSubjects;
  r::DashboardDisk PrimaryDisk;
};

}  // namespace tarnwick::collector
