#include <csignal>
#include <string>
#include <vector>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe must come back as errors, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnwick::cmd::Main(args);
}
