#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Whether each monitored port has a local listener, and its owner.
r::List<r::PortInfo> CollectPorts(const base::Context& ctx, const base::HostFs& host,
                                  const std::vector<config::MonitoredPort>& ports);

}  // namespace tarnwick::collector
