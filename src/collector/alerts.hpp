#pragma once

// Threshold alerts evaluated over a snapshot.

#include <vector>

#include "collector/snapshot.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

/// The active alerts of one evaluation with what each is about (same order).
struct AlertSet {
  r::List<r::Alert> Alerts;
  std::vector<AlertSubject> Subjects;
};

/// The rules' settings: the thresholds, and whether failed service units raise alerts.
struct AlertRules {
  config::Thresholds Thresholds;
  bool FailedServices = false;
};

/// The rules of `cfg`.
AlertRules RulesOf(const config::Config& cfg);

/// The active alerts of `snap` under `rules` at `createdAt`, in rule order, the opt-in
/// service rule last (a critical service_failed per unit whose status is "failed"). Pure.
AlertSet EvaluateAlertSet(const Snapshot& snap, const AlertRules& rules, r::Time createdAt);

/// The active alerts of `snap` under `th`, in rule order (CPU, memory, swap, disks, load,
/// internet, ping targets, ports, processes), all stamped with the current time; nullopt
/// when nothing fires. Comparisons with NaN never fire. Pure; any thread.
r::List<r::Alert> EvaluateAlerts(const Snapshot& snap, const config::Thresholds& th);

/// EvaluateAlerts with `createdAt` as the evaluation instant.
r::List<r::Alert> EvaluateAlertsAt(const Snapshot& snap, const config::Thresholds& th,
                                   r::Time createdAt);

}  // namespace tarnwick::collector
