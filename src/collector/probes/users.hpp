#pragma once

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Sessions reported by `who`; absent when none, failing or missing.
r::List<r::UserInfo> CollectUsers(const base::Context& ctx);

}  // namespace tarnwick::collector
