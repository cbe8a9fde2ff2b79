#pragma once

// The agent version.

#include <string_view>

namespace tarnwick::base {

/// The agent version, fixed at build time ("1.0.0" in this build).
std::string_view Version();

}  // namespace tarnwick::base
