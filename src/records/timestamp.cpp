// RFC 3339 text of instants.
#include "records/timestamp.hpp"

#include <cstdio>

namespace tarnwick::records {

// The clock's nanosecond ticks cannot reach year 1, so the zero instant is a sentinel.
Time ZeroTime() { return Time::min(); }

std::string RFC3339(Time t) {
  using namespace std::chrono;
  if (t == Time::min()) return "0001-01-01T00:00:00Z";
  // floor, not truncation toward zero: an instant before 1970 with a fraction still
  // belongs to the second that began before it.
  const auto secs = floor<seconds>(t.time_since_epoch()).count();
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                static_cast<int>(rem % 60));
  return buf;
}

std::string Instant::Text() const { return IsSet() ? RFC3339(t_) : std::string(); }

Instant Now() { return std::chrono::system_clock::now(); }

}  // namespace tarnwick::records
