#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// The host's name servers and two test lookups per enabled DNS target.
r::DNSData CollectDNS(const base::Context& ctx, const base::HostFs& host,
                      const std::vector<config::DNSTarget>& targets);

}  // namespace tarnwick::collector
