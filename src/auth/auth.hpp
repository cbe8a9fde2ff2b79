#pragma once

#include <string>
#include <string_view>

namespace tarnwick::auth {

/// The app token shared with the companion app: TARNWICK_APP_TOKEN from the environment
/// when set and non-empty, else the 10-digit value fixed at build time.
const std::string& AppToken();

/// Constant-time equality of two non-empty texts.
bool Valid(std::string_view given, std::string_view expected);

}  // namespace tarnwick::auth
