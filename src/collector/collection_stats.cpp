// Per-schedule collection counters for the metrics route.
#include "collector/collection_stats.hpp"

namespace tarnwick::collector {

// The switch covers all three enumerators; the trailing return covers values cast from integers
// outside the enum.
std::string_view ScheduleName(ScheduleKind k) {
  switch (k) {
    case ScheduleKind::General:
      return "general";
    case ScheduleKind::Ping:
      return "ping";
    case ScheduleKind::Ports:
      return "ports";
  }
  return "general";
}

void CollectionStats::Finished(ScheduleKind k, std::chrono::steady_clock::duration took) {
  // The enum value indexes slots_ directly, so the enumerators must stay within 0..kSchedules-1.
  Slot& s = slots_[static_cast<size_t>(k)];
  // The duration is stored as double seconds, e.g. 1500 ms becomes 1.5. Both stores are relaxed
  // and separate, so a reader may see the new run count with the old duration.
  s.lastSeconds.store(std::chrono::duration<double>(took).count(), std::memory_order_relaxed);
  s.runs.fetch_add(1, std::memory_order_relaxed);
}

void CollectionStats::GeneralInstalled(std::chrono::system_clock::time_point when) {
  lastGeneral_.store(std::chrono::duration<double>(when.time_since_epoch()).count(),
                     std::memory_order_relaxed);
}

CollectionStats::Figures CollectionStats::Get(ScheduleKind k) const {
  const Slot& s = slots_[static_cast<size_t>(k)];
  return {s.runs.load(std::memory_order_relaxed), s.lastSeconds.load(std::memory_order_relaxed)};
}

std::optional<double> CollectionStats::LastGeneralSuccess() const {
  double v = lastGeneral_.load(std::memory_order_relaxed);
  // The -1 initial value marks "never installed"; a real epoch time is never negative.
  if (v < 0) return std::nullopt;
  return v;
}

}  // namespace tarnwick::collector
