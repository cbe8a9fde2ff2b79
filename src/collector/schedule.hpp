#pragma once

// When each collection task runs next, without a clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

namespace tarnwick::collector {

/// The three periodic tasks of the collection loop.
enum class Task { General = 0, Ping = 1, Ports = 2 };

/// The loop's timetable, as a pure value: no clock and no waiting, so the cadence can be
/// checked by feeding it instants. Each task ticks on a fixed grid (start + k × period);
/// a tick that falls due while the previous one is still pending is dropped, so at most
/// one tick per task is pending and missed periods are never made up. Not thread-safe
/// (owned by the loop).
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  /// Longest period honoured; larger ones are cut to it so the grid arithmetic cannot
  /// overflow (about 100 years: such a task simply never runs during the process's life).
  static constexpr std::chrono::seconds kMaxPeriod{std::chrono::hours(24) * 365 * 100};

  /// Grids start at `start`; the first tick of each task comes one period later. Periods
  /// in whole seconds; values below 1 are taken as 1, above kMaxPeriod as kMaxPeriod.
  Schedule(TimePoint start, int64_t generalSeconds, int64_t pingSeconds, int64_t portSeconds);
  /// The same for the listed tasks only; a task not listed never falls due.
  Schedule(TimePoint start, std::initializer_list<std::pair<Task, int64_t>> periods);

  /// Records every tick due at `now`, then removes and returns the pending task whose tick
  /// has waited longest (ties in Task order); nullopt when none is pending.
  std::optional<Task> Take(TimePoint now);
  /// The earliest instant at which a task not yet pending falls due.
  [[nodiscard]] TimePoint NextDue() const;
  /// True when `t` has a tick waiting.
  [[nodiscard]] bool Pending(Task t) const { return slots_[static_cast<size_t>(t)].pending; }

 private:
  struct Slot {
    Duration period{};
    TimePoint next{};          // next grid instant not yet delivered
    TimePoint pendingSince{};  // grid instant of the buffered tick
    bool pending = false;
  };
  void advance(TimePoint now);

  std::array<Slot, 3> slots_;
};

}  // namespace tarnwick::collector
