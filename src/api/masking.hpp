#pragma once

// Demonstration masking: host-identifying texts replaced by fixed or numbered stand-ins,
// measurements left real. Each function takes its input by value and returns the masked
// result, so the caller's original (the collector's snapshot, the store's samples) is never
// touched. Every list result is present: an absent input gives []. Pure; any thread.

#include "collector/snapshot.hpp"
#include "records/records.hpp"

namespace tarnwick::api {

namespace r = tarnwick::records;
using collector::Snapshot;

/// Masks a snapshot copy section by section (system identity, disks, disk I/O, network,
/// connections, processes, top lists, ports, DNS, users, primary disk).
void MaskSnapshot(Snapshot& s);
/// Devices "/dev/demo<n>", mount points "/demo/mount-<n>".
r::List<r::DiskInfo> MaskDisks(r::List<r::DiskInfo> disks);
/// Devices "demo-disk-<n>".
r::List<r::DiskIOInfo> MaskDiskIO(r::List<r::DiskIOInfo> io);
/// Interfaces "demo-eth<i>" with one address "10.0.0.<i+10>" and one fixed MAC; primary is
/// the first masked name or "".
r::NetworkData MaskNetworkData(r::NetworkData net);
/// Endpoints "10.0.0.1:<8000+i>" and "10.0.0.2:<9000+i>"; process names "demo-svc-<n>".
r::List<r::ConnectionInfo> MaskConnections(r::List<r::ConnectionInfo> conns);
/// The total unchanged; every process through MaskProcessInfo.
r::ProcessesData MaskProcessesData(r::ProcessesData data);
/// Name "demo-<name>", fixed user, command and executable path.
r::ProcessInfo MaskProcessInfo(r::ProcessInfo p);
/// Names "demo-<name>", user "demo-user".
r::List<r::ProcessTopEntry> MaskProcessTopEntries(r::List<r::ProcessTopEntry> list);
/// Names "demo-<name>", user "demo-user".
r::List<r::ProcessIOEntry> MaskProcessIOEntries(r::List<r::ProcessIOEntry> list);
/// Names "demo-<name>".
r::List<r::ProcessSnapshot> MaskProcessSnapshots(r::List<r::ProcessSnapshot> list);
/// Present process names "demo-svc-<n>"; null ones stay null.
r::List<r::PortInfo> MaskPorts(r::List<r::PortInfo> ports);
/// Servers "1.1.1.1" and "8.8.8.8"; each test one answer "93.184.<n>.<i+10>".
r::DNSData MaskDNSData(r::DNSData dns);
/// Users "demo-user-<n>" on "pts/0" from "10.0.0.100".
r::List<r::UserInfo> MaskUsers(r::List<r::UserInfo> users);
/// Host name "demo-host".
r::StatusData MaskStatus(r::StatusData s);
/// The temperature left out: a sensor reading can tell one machine from another.
r::CPUData MaskCPU(r::CPUData c);
/// Host name, primary mount point, top lists and the recent samples' process names.
r::DashboardData MaskDashboard(r::DashboardData d);
/// Every sample's process names.
r::HistoryData MaskHistoryData(r::HistoryData h);
/// Every sample's process names, both lists.
r::ProcessHistoryData MaskProcessHistoryData(r::ProcessHistoryData h);

}  // namespace tarnwick::api
