#pragma once

// How often each schedule ran and how long it took, kept for the metrics route.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::collector {

/// The three schedules, in the order their figures are reported.
enum class ScheduleKind : size_t { General = 0, Ping = 1, Ports = 2 };

/// The label a schedule's figures carry: "general", "ping" or "ports".
std::string_view ScheduleName(ScheduleKind k);

/// Collections counted per schedule, the duration of the last one and the time the last
/// general collection installed its snapshot. Lock-free: each schedule may record from its
/// own thread while any number of readers take figures.
class CollectionStats {
 public:
  static constexpr size_t kSchedules = 3;

  /// What one schedule has done so far.
  struct Figures {
    uint64_t Runs = 0;               ///< collections ended, failed ones included
    double LastDurationSeconds = 0;  ///< wall time of the last one; 0 before any
  };

  /// Counts one ended collection of `k` that took `took`.
  void Finished(ScheduleKind k, std::chrono::steady_clock::duration took);
  /// Records that a general collection installed its snapshot at `when`.
  void GeneralInstalled(std::chrono::system_clock::time_point when);

  /// The figures of `k` so far.
  [[nodiscard]] Figures Get(ScheduleKind k) const;
  /// Seconds since the Unix epoch of the last installed general collection; nullopt
  /// before the first.
  [[nodiscard]] std::optional<double> LastGeneralSuccess() const;

 private:
  struct Slot {
    std::atomic<uint64_t> runs{0};
    std::atomic<double> lastSeconds{0};
  };
  std::array<Slot, kSchedules> slots_;
  // Unix seconds; negative until the first general collection is installed.
  std::atomic<double> lastGeneral_{-1};
};

}  // namespace tarnwick::collector
