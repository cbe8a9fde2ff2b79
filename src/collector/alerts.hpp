#pragma once

// Threshold alerts evaluated over a snapshot.

#include "collector/snapshot.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

/// The active alerts of `snap` under `th`, in rule order (CPU, memory, swap, disks, load,
/// internet, ping targets, ports, processes), all stamped with the current time; nullopt
/// when nothing fires. Comparisons with NaN never fire. Pure; any thread.
r::List<r::Alert> EvaluateAlerts(const Snapshot& snap, const config::Thresholds& th);

/// EvaluateAlerts with `createdAt` as the evaluation instant.
r::List<r::Alert> EvaluateAlertsAt(const Snapshot& snap, const config::Thresholds& th,
                                   r::Time createdAt);

}  // namespace tarnwick::collector
