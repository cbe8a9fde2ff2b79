// The agent version fixed at build time.
#include "base/version.hpp"

namespace tarnwick::base {

std::string_view Version() { return TARNWICK_VERSION_STRING; }

}  // namespace tarnwick::base
