#include <iostream>

#include "cmd/commands.hpp"
#include "version/version.hpp"

namespace tarnwick::cmd {

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "version" || args[0] == "--version" || args[0] == "-v")) {
    std::cout << "tarnwick version " << version::Version() << "\n";
    return 0;
  }
  return 0;
}

}  // namespace tarnwick::cmd
