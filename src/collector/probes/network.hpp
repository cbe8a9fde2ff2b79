#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Interfaces, counters, totals and the primary interface. Never fails.
r::NetworkData CollectNetwork(const base::Context& ctx, const base::HostFs& host);
/// Every TCP, UDP and unix socket with its owner; empty list and 0 on failure.
ConnectionResults CollectConnections(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
