#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Memory and swap figures in bytes and percent. Never fails.
r::MemoryData CollectMemory(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
