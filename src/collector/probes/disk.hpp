#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Mounted physical file systems with usage; empty (never absent) on failure.
r::List<r::DiskInfo> CollectDisks(const base::Context& ctx, const base::HostFs& host);
/// I/O counters of every used block device; empty (never absent) on failure.
r::List<r::DiskIOInfo> CollectDiskIO(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
