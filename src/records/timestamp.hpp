#pragma once

// Instants and their RFC 3339 text.

#include <chrono>
#include <string>

namespace tarnwick::records {

/// Wall-clock instant used by records and samples.
using Time = std::chrono::system_clock::time_point;

/// The zero instant (start of year 1 UTC), what an unset time holds (a sentinel value).
Time ZeroTime();

/// "2024-01-15T08:00:00Z": UTC, whole seconds (fraction cut, never rounded). The zero
/// instant gives "0001-01-01T00:00:00Z". Pure; any thread.
std::string RFC3339(Time t);

/// An instant held by a record. The JSON writer prints it as RFC3339 text, and one never
/// set as "" (what the answers show for a time not known yet). As small as a Time: the
/// unset state is the clock's last instant, which no collection can reach.
class Instant {
 public:
  constexpr Instant() = default;
  // Implicit: a record's time is assigned from the clock or a Time as it is.
  constexpr Instant(Time t) : t_(t) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr bool IsSet() const { return t_ != Time::max(); }
  /// The instant; Time::max() when unset.
  [[nodiscard]] constexpr Time Value() const { return t_; }
  /// RFC3339(Value()), or "" when unset.
  [[nodiscard]] std::string Text() const;

  friend constexpr bool operator==(const Instant&, const Instant&) = default;

 private:
  Time t_ = Time::max();
};

/// The current wall-clock time as an Instant.
Instant Now();

}  // namespace tarnwick::records
