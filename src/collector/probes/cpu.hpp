#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// CPU model, counts, usage over two one-second samples and load averages. Never fails.
r::CPUData CollectCPU(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
