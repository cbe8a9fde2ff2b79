#include "auth/auth.hpp"

#include <cstdlib>

namespace tarnwick::auth {

const std::string& AppToken() {
  static const std::string token = [] {
    const char* env = std::getenv("TARNWICK_APP_TOKEN");
    if (env != nullptr && *env != '\0') return std::string(env);
    return std::string(TARNWICK_BUILD_APP_TOKEN);
  }();
  return token;
}

bool Valid(std::string_view given, std::string_view expected) {
  if (given.empty() || expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace tarnwick::auth
