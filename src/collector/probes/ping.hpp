#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// One echo per enabled target through `ping`, and the internet status.
r::PingData CollectPing(const base::Context& ctx, const std::vector<config::PingTarget>& targets);

}  // namespace tarnwick::collector
