// Threshold alert rules evaluated over a snapshot.
#include "collector/alerts.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tarnwick::collector {

namespace {

// fmt's fixed-precision output rounds on the exact binary value, ties to even, which is
// what printf's "%.0f" and "%.1f" print as well.
class Builder {
 public:
  // Every alert added through this builder carries this one instant, so all alerts of one
  // evaluation share the same creation time.
  explicit Builder(r::Instant createdAt) : createdAt_(createdAt) {}

  // `rule`, `label` and `subject` say what the alert is about (see AlertSubject); the rule
  // defaults to the type.
  void Add(const char* level, const char* type, std::string message, r::Any value,
           const char* label = "", std::string subject = "", const char* rule = nullptr) {
    // The list stays absent until the first alert fires, so an evaluation where nothing fires
    // returns an absent list rather than an empty one.
    if (!set_.Alerts) set_.Alerts.emplace();
    set_.Alerts->push_back({level, type, std::move(message), value, createdAt_});
    // A subject is pushed with each alert, so Alerts and Subjects always pair up by index. When
    // `rule` is null the type stands in for it; the critical disk rule passes "disk_usage" so both
    // disk levels share one rule name.
    set_.Subjects.push_back({rule != nullptr ? rule : type, label, std::move(subject)});
  }
  // Moves the set out and leaves the builder moved-from; it is called once, at the end of an
  // evaluation.
  AlertSet Take() { return std::move(set_); }

 private:
  r::Instant createdAt_;
  AlertSet set_;
};

}  // namespace

AlertRules RulesOf(const config::Config& cfg) { return {cfg.Thresholds, cfg.AlertFailedServices}; }

r::List<r::Alert> EvaluateAlerts(const Snapshot& snap, const config::Thresholds& th) {
  return EvaluateAlertsAt(snap, th, std::chrono::system_clock::now());
}

r::List<r::Alert> EvaluateAlertsAt(const Snapshot& snap, const config::Thresholds& th,
                                   r::Time createdAt) {
  // The service rule is turned off here, so service_failed never appears, and the subjects are
  // dropped.
  return EvaluateAlertSet(snap, {th, false}, createdAt).Alerts;
}

AlertSet EvaluateAlertSet(const Snapshot& snap, const AlertRules& rules, r::Time createdAt) {
  const config::Thresholds& th = rules.Thresholds;
  Builder b(createdAt);

  // The comparison is >=, so reaching the threshold fires. The message prints the threshold at
  // whole precision, e.g. 80.4 shows as "80".
  if (snap.CPU.UsagePercent >= th.CPUWarningPercent) {
    b.Add("warning", "cpu_usage", fmt::format("CPU usage is above {:.0f}%", th.CPUWarningPercent),
          snap.CPU.UsagePercent);
  }
  if (snap.Memory.UsagePercent >= th.MemoryWarningPercent) {
    b.Add("warning", "memory_usage",
          fmt::format("Memory usage is above {:.0f}%", th.MemoryWarningPercent),
          snap.Memory.UsagePercent);
  }
  // A host without swap reports 0 total; its percentage means nothing.
  if (snap.Memory.SwapUsagePercent >= th.SwapWarningPercent && snap.Memory.SwapTotalBytes > 0) {
    b.Add("warning", "swap_usage",
          fmt::format("Swap usage is above {:.0f}%", th.SwapWarningPercent),
          snap.Memory.SwapUsagePercent);
  }
  if (snap.Disks.Disks) {
    for (const auto& d : *snap.Disks.Disks) {
      // The critical level is checked first, so a disk past both levels raises one alert only. For
      // example, with warning 80 and critical 90, a disk at 95 gives a single critical alert.
      if (d.UsagePercent >= th.DiskCriticalPercent) {
        b.Add(
            "critical", "disk_usage_critical",
            fmt::format("Disk usage on {} is above {:.0f}%", d.MountPoint, th.DiskCriticalPercent),
            d.UsagePercent, "mount_point", d.MountPoint, "disk_usage");
      } else if (d.UsagePercent >= th.DiskWarningPercent) {
        b.Add("warning", "disk_usage",
              fmt::format("Disk usage on {} is above {:.0f}%", d.MountPoint, th.DiskWarningPercent),
              d.UsagePercent, "mount_point", d.MountPoint);
      }
    }
  }
  if (snap.CPU.Cores > 0) {
    // The limit scales with the core count, e.g. 4 cores × 1.5 gives 6.0, and a 1-minute load must
    // exceed it strictly. A zero core count skips the rule.
    const double limit = static_cast<double>(snap.CPU.Cores) * th.LoadWarningMultiplier;
    if (snap.CPU.LoadAverage.OneMinute > limit) {
      b.Add("warning", "high_load", fmt::format("Load average (1m) is above {:.1f}", limit),
            snap.CPU.LoadAverage.OneMinute);
    }
  }
  if (snap.Ping.InternetStatus == "offline") {
    b.Add("critical", "internet_offline", "Internet appears to be offline", std::monostate{});
  }
  if (snap.Ping.Targets) {
    for (const auto& t : *snap.Ping.Targets) {
      // Offline targets are skipped because their latency means nothing; online targets need
      // latency strictly above the threshold.
      if (t.Status == "online" && t.LatencyMs > th.PingLatencyWarningMs) {
        b.Add("warning", "ping_high_latency",
              fmt::format("Ping latency to {} is high ({:.1f} ms)", t.Host, t.LatencyMs),
              t.LatencyMs, "target", t.Host);
      }
    }
  }
  if (snap.Ports.Ports) {
    for (const auto& p : *snap.Ports.Ports) {
      // Disabled ports never alert, even when closed; the subject reads as "name (port)".
      if (p.Enabled && p.Status == "closed") {
        b.Add("critical", "port_closed",
              fmt::format("Monitored port {} ({}) is closed", p.Name, p.Port),
              static_cast<int64_t>(p.Port), "port", fmt::format("{} ({})", p.Name, p.Port));
      }
    }
  }
  if (snap.Top.TopCPU) {
    for (const auto& p : *snap.Top.TopCPU) {
      if (p.CPUPercent >= th.ProcessCPUWarningPercent) {
        b.Add("warning", "process_high_cpu",
              fmt::format("Process {} (PID {}) CPU usage is above {:.0f}%", p.Name, p.PID,
                          th.ProcessCPUWarningPercent),
              p.CPUPercent, "process", fmt::format("{} (PID {})", p.Name, p.PID));
      }
    }
  }
  // This rule is opt-in and runs last, so its alerts follow all the others.
  if (rules.FailedServices && snap.Services.Services) {
    for (const auto& s : *snap.Services.Services) {
      if (s.Status == "failed") {
        b.Add("critical", "service_failed", fmt::format("Service {} has failed", s.Name),
              std::monostate{}, "service", s.Name);
      }
    }
  }
  return b.Take();
}

}  // namespace tarnwick::collector
