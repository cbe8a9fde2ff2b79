#pragma once

#include <chrono>
#include <string>

namespace tarnwick::response {

/// Wall-clock instant used by records and samples.
using Time = std::chrono::system_clock::time_point;

/// The zero instant (start of year 1 UTC), what an unset time holds (a sentinel value).
Time ZeroTime();

/// "2024-01-15T08:00:00Z": UTC, whole seconds (fraction cut, never rounded). The zero
/// instant gives "0001-01-01T00:00:00Z". Pure; any thread.
std::string RFC3339(Time t);
/// RFC3339 of the current wall-clock time.
std::string NowRFC3339();

}  // namespace tarnwick::response
