#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// The process list (200 at most, with the full total) and the ranked lists, from one
/// reading of /proc. Never fails.
ProcessResults CollectAllProcesses(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
