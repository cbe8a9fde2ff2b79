// The executable's entry point: hands the arguments to the command dispatcher.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe must come back as errors, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tarnwick::cmd::Main(args);
  std::cout.flush();
  std::fflush(nullptr);
  // The agent's collector and listener threads are still running (they are never
  // joined), so static destructors must not run underneath them: end at once.
  std::_Exit(status);
}
