#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::systemd {

inline constexpr const char* kUnitPath = "/etc/systemd/system/tarnwick.service";
inline constexpr const char* kUnitName = "tarnwick.service";

/// True when systemctl is found on PATH.
bool Available();

}  // namespace tarnwick::systemd
