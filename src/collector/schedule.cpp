// The collection timetable as a pure value.
#include "collector/schedule.hpp"

#include <algorithm>

namespace tarnwick::collector {

namespace {

// Clamps out-of-range periods. For example, 0 or -5 seconds become 1 second, and anything above
// kMaxPeriod becomes kMaxPeriod, so the division in advance never divides by zero.
Schedule::Duration periodOf(int64_t seconds) {
  const int64_t s = std::clamp<int64_t>(seconds, 1, Schedule::kMaxPeriod.count());
  return std::chrono::seconds(s);
}

}  // namespace

Schedule::Schedule(TimePoint start, int64_t generalSeconds, int64_t pingSeconds,
                   int64_t portSeconds)
    : Schedule(start, {{Task::General, generalSeconds},
                       {Task::Ping, pingSeconds},
                       {Task::Ports, portSeconds}}) {}

Schedule::Schedule(TimePoint start, std::initializer_list<std::pair<Task, int64_t>> periods) {
  // Every slot starts at the maximum instant, so a task missing from periods fails the now < next
  // test forever and never turns pending.
  for (auto& s : slots_) {
    s.period = kMaxPeriod;
    s.next = TimePoint::max();
  }
  for (const auto& [task, seconds] : periods) {
    auto& s = slots_[static_cast<size_t>(task)];
    s.period = periodOf(seconds);
    // No tick is due at start itself; the first one comes after a full period.
    s.next = start + s.period;
  }
}

void Schedule::advance(TimePoint now) {
  for (auto& s : slots_) {
    if (now < s.next) continue;
    // An already pending tick keeps its original pendingSince, so waiting time counts from the
    // earliest undelivered instant.
    if (!s.pending) {
      s.pending = true;
      s.pendingSince = s.next;
    }
    // Every grid instant up to now is consumed at once: the buffered tick stands for all
    // of them, the rest are dropped.
    const auto missed = (now - s.next) / s.period;
    // Example: period 10 s, next = start+10, now = start+35 gives missed = 2, so next becomes
    // start+40.
    s.next += s.period * (missed + 1);
  }
}

std::optional<Task> Schedule::Take(TimePoint now) {
  advance(now);
  Slot* best = nullptr;
  size_t bestIndex = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    auto& s = slots_[i];
    // The strict comparison keeps the lower index on equal pendingSince, which gives ties in Task
    // order.
    if (s.pending && (best == nullptr || s.pendingSince < best->pendingSince)) {
      best = &s;
      bestIndex = i;
    }
  }
  if (best == nullptr) return std::nullopt;
  best->pending = false;
  return static_cast<Task>(bestIndex);
}

Schedule::TimePoint Schedule::NextDue() const {
  TimePoint t = TimePoint::max();
  for (const auto& s : slots_) {
    // Pending slots are skipped because they can already be taken; waiting until their next grid
    // instant would only drop that tick.
    if (!s.pending) t = std::min(t, s.next);
  }
  return t;
}

}  // namespace tarnwick::collector
