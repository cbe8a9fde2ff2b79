/*
 * Hands out the version text held by the build-time macro TARNWICK_VERSION_STRING.
 */
#include "version/version.hpp"

namespace tarnwick::version {

std::string_view Version() { return TARNWICK_VERSION_STRING; }

}  // namespace tarnwick::version
