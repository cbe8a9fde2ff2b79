#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Hottest thermal zone in degrees Celsius (two decimals); nullopt when none reads.
std::optional<double> CollectTemperature(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
