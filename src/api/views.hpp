#pragma once

// What the routes answer from the collector: the views built from its snapshot and history
// for the routes that do more than write one snapshot member, and the snapshot the others
// write from. None waits for a collection; every record returned is the caller's own and is
// masked in demonstration mode. Any thread.

#include <memory>
#include <string>

#include "collector/collector.hpp"
#include "records/records.hpp"

namespace tarnwick::api {

namespace r = tarnwick::records;

/// The operating-system text of the status view: "os os_version", or whichever of the two
/// is non-empty (os_version, possibly empty, when os is empty). Pure.
std::string OSText(const r::SystemData& sys);

/// The status answer; "collecting" with the configured server name before readiness.
r::StatusData StatusView(const collector::Collector& col);
/// The CPU section with its history; all zero (history interval 0, samples null) before
/// readiness. Temperature hidden in demonstration mode.
r::CPUData CPUView(const collector::Collector& col);
/// The memory section with its history; all zero before readiness. Never masked.
r::MemoryData MemoryView(const collector::Collector& col);
/// The dashboard (top 5 lists, newest 30 samples); all zero before readiness.
r::DashboardData DashboardView(const collector::Collector& col);
/// Every general sample held, with interval, minutes, capacity and count.
r::HistoryData GeneralHistoryView(const collector::Collector& col);
/// Every process sample held, with interval and minutes.
r::ProcessHistoryData ProcessHistoryView(const collector::Collector& col);
/// The snapshot for the snapshot routes; null when not ready. In demonstration mode a
/// masked copy made for this call.
std::shared_ptr<const collector::Snapshot> ServedSnapshot(const collector::Collector& col);

}  // namespace tarnwick::api
