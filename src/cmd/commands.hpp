#pragma once

#include <string>
#include <vector>

namespace tarnwick::cmd {

/// Dispatches on the first argument (argv without the program name) and returns the
/// process exit status.
int Main(const std::vector<std::string>& args);

}  // namespace tarnwick::cmd
