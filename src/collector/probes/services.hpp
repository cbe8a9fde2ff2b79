#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// systemd service units from systemctl; absent list and no error without systemctl.
base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context& ctx);

}  // namespace tarnwick::collector
