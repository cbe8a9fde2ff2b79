#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Host identity, uptime, boot time, time zone, cores, memory size, temperature.
r::SystemData CollectSystem(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
