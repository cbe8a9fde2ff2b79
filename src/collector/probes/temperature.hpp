#pragma once

// The temperature probe and its parser.

#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/host_fs.hpp"

namespace tarnwick::collector {

/// Degrees Celsius from the text of one thermal zone's temp file: trimmed and parsed as a
/// number; above 200 it is taken as millidegrees (÷ 1000); rounded to two decimals. nullopt
/// when the text is not a finite number. Pure.
std::optional<double> ParseZoneTemperature(std::string_view text);

/// Hottest thermal zone in degrees Celsius (two decimals) over /sys/class/thermal/
/// thermal_zone*/temp under `host`, zones taken in path order, unreadable or malformed
/// ones skipped; nullopt when none reads. The context is not consulted. Never fails or
/// throws; thread-safe.
std::optional<double> CollectTemperature(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
