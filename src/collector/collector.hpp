#pragma once

#include <memory>
#include <shared_mutex>

#include "base/context.hpp"
#include "base/logger.hpp"
#include "collector/probes.hpp"
#include "collector/snapshot.hpp"
#include "config/config.hpp"
#include "history/store.hpp"
#include "response/records.hpp"

namespace tarnwick::collector {

/// The current snapshot reference with the two flags, read together.
struct SnapshotState {
  std::shared_ptr<const Snapshot> Current;
  bool Ready = false;
  bool Stale = false;
};

/// The collection engine: runs the general, ping and port schedules in one task, owns
/// the current immutable Snapshot, feeds the history store, and answers the API views.
/// Start() runs on one thread; every other member may be called from any thread.
class Collector {
 public:
  Collector(std::shared_ptr<const config::Config> cfg, std::shared_ptr<history::Store> store,
            std::shared_ptr<base::Logger> log, Probes probes);

  /// Runs the loop until `run` is cancelled. Call once.
  void Start(const base::Context& run);

  /// The current snapshot (null before any collection), Ready and Stale, read together.
  [[nodiscard]] SnapshotState GetSnapshot() const;

  // ---- views (never block on a collection; records are the caller's own) ----
  [[nodiscard]] r::StatusData Status() const;
  [[nodiscard]] r::CPUData CPUData() const;
  [[nodiscard]] r::MemoryData MemoryData() const;
  [[nodiscard]] r::DashboardData Dashboard() const;
  [[nodiscard]] r::HistoryData GeneralHistory() const;
  [[nodiscard]] r::ProcessHistoryData ProcessHistory() const;
  /// The snapshot for the snapshot routes; null when not ready. In demonstration mode a
  /// masked copy made for this call.
  [[nodiscard]] std::shared_ptr<const Snapshot> SnapshotForAPI() const;

  /// Seconds since construction.
  [[nodiscard]] int64_t UptimeSeconds() const;

  // The three collections; run only by the loop (public for tests).
  void collectGeneral(const base::Context& run);
  void collectPing(const base::Context& run);
  void collectPorts(const base::Context& run);

 private:
  [[nodiscard]] bool demonstration() const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<history::Store> history_;
  std::shared_ptr<base::Logger> log_;
  Probes probes_;
  r::Time startTime_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool stale_ = false;
  bool ready_ = false;
};

}  // namespace tarnwick::collector
