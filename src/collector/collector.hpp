#pragma once

// The collector: schedules, loops, the current snapshot and the history it fills.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/logger.hpp"
#include "collector/collection_stats.hpp"
#include "collector/probes/probes.hpp"
#include "collector/schedule.hpp"
#include "collector/snapshot.hpp"
#include "config/config.hpp"
#include "history/store.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

/// The current snapshot reference with its readiness, read together.
struct SnapshotState {
  std::shared_ptr<const Snapshot> Current;
  bool Ready = false;
};

/// The time source of the collection loop. Production uses the steady clock and sleeps on
/// the run context; tests substitute a simulated clock so the cadence can be checked
/// without real waiting. Both members must be set.
struct LoopClock {
  using TimePoint = base::Context::Clock::time_point;
  /// The current instant.
  std::function<TimePoint()> Now;
  /// Returns at `until` or as soon as `ctx` ends, whichever comes first.
  std::function<void(const base::Context& ctx, TimePoint until)> SleepUntil;

  /// The steady clock, waiting on the context.
  static LoopClock Steady();
};

/// Receives every newly installed alert set, in install order, with the instant it was
/// installed. Runs on a collection thread: it must return quickly and never call back into
/// the collector.
using AlertsHook = std::function<void(const r::List<r::Alert>& alerts,
                                      const std::vector<AlertSubject>& subjects, r::Time at)>;

/// The primary disk of a disk list: the one mounted at "/", else the first, else "/" with
/// zero figures. Pure.
r::DashboardDisk DerivePrimaryDisk(const r::List<r::DiskInfo>& disks);

/// The collection engine: runs the general and port schedules on the thread that calls
/// Start() and the ping schedule (ping and DNS) on a worker of its own, owns the current
/// immutable Snapshot and feeds the history store. Every other member may be called from
/// any thread.
class Collector {
 public:
  /// `store` and `log` must be non-null; `cfg` may be null (no targets, zero thresholds).
  /// Probes must all be set; a probe that throws is contained as a collection fault.
  Collector(std::shared_ptr<const config::Config> cfg, std::shared_ptr<history::Store> store,
            std::shared_ptr<base::Logger> log, Probes probes);

  /// Replaces the loop's time source (tests). Call before Start.
  void SetLoopClock(LoopClock clock);

  /// Hands every newly installed alert set to `hook` (push delivery). Call before Start.
  void SetAlertsHook(AlertsHook hook);

  /// Runs one general collection, then the three schedules, until `run` is cancelled;
  /// never starts a collection after cancellation. Returns once both loops have ended (the
  /// reachability worker is joined). Call once, on the loop's own thread.
  void Start(const base::Context& run);

  /// The current snapshot (null before any collection) and Ready, read together.
  /// Never waits for a collection.
  [[nodiscard]] SnapshotState GetSnapshot() const;

  /// The configuration it runs with (built-in defaults when constructed without one).
  [[nodiscard]] const config::Config& Configuration() const { return cfg(); }
  /// The history store it feeds; the store locks on its own.
  [[nodiscard]] const history::Store& History() const { return *history_; }

  /// The history store's append count (see history::Store::Appends).
  [[nodiscard]] uint64_t HistoryAppends() const { return history_->Appends(); }

  /// Whole seconds since construction (monotonic).
  [[nodiscard]] int64_t UptimeSeconds() const;
  /// Whole seconds from construction to `now`, cut toward zero. Pure.
  [[nodiscard]] int64_t UptimeSeconds(base::Context::Clock::time_point now) const;
  /// The monotonic instant of construction.
  [[nodiscard]] base::Context::Clock::time_point Started() const { return startSteady_; }

  /// Runs and durations of the three schedules; any thread.
  [[nodiscard]] const CollectionStats& Stats() const { return stats_; }

  // The three collections; run only by the loop (public for tests).

  /// One general collection under a 25 s deadline; a fault is logged and contained.
  void CollectGeneral(const base::Context& run);
  /// Ping then DNS under one 30 s deadline; a fault is logged and contained.
  void CollectPing(const base::Context& run);
  /// Monitored ports under a 15 s deadline; a fault is logged and contained.
  void CollectPorts(const base::Context& run);

 private:
  [[nodiscard]] const config::Config& cfg() const;
  void runGeneral(const base::Context& ctx);
  /// Serves the tasks of `schedule` one after another until `run` ends.
  void serve(const base::Context& run, Schedule schedule);
  /// Installs what `build` makes of the current snapshot, atomically; `ready` marks the
  /// collector ready. Returns the installed record.
  std::shared_ptr<const Snapshot> install(
      const std::function<std::shared_ptr<Snapshot>(const SnapshotState&)>& build, bool ready);
  void installSections(const std::function<void(Snapshot&)>& replace);
  /// Evaluates the alerts of `snap` into it, with their subjects.
  void evaluate(Snapshot& snap) const;
  void guarded(const base::Context& ctx, const std::function<void()>& work);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<history::Store> history_;
  std::shared_ptr<base::Logger> log_;
  Probes probes_;
  r::Time startTime_;
  base::Context::Clock::time_point startSteady_;
  LoopClock clock_;
  CollectionStats stats_;

  AlertsHook alertsHook_;
  // Taken before mu_ is released on install, so hooks see installs in their order.
  std::mutex hookMu_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool ready_ = false;
};

}  // namespace tarnwick::collector
