// `tarnwick token show|rotate`: the API token kept in the configuration file.
#include <iostream>

#include "base/context.hpp"
#include "base/runner.hpp"
#include "cmd/commands.hpp"
#include "systemd/service.hpp"

namespace tarnwick::cmd {

int CmdToken(const std::vector<std::string>& args) {
  WordCommand opened =
      OpenWordCommand("token", "usage: tarnwick token <show|rotate> [--config path]\n", args);
  if (!opened.cfg) return opened.exitStatus;
  const std::string& word = opened.word;
  config::Config& cfg = *opened.cfg;

  if (word == "show") {
    if (cfg.Token.empty()) {
      std::cerr << "no token configured\n";
      return 1;
    }
    std::cout << cfg.Token << "\n";
    return 0;
  }
  if (word == "rotate") {
    if (auto s = cfg.RotateToken(); !s.ok()) {
      std::cerr << "could not rotate token: " << s.error().message << "\n";
      return 1;
    }
    std::cout << "New token generated:\n" << cfg.Token << "\n";
    if (systemd::Available()) {
      // The agent reads its token only at start; a failed restart is not reported.
      (void)base::RunChild(base::Context::Background(), "systemctl",
                           {"restart", "--", systemd::kUnitName}, base::ChildOutput::kDiscard);
    }
    return 0;
  }
  std::cerr << "usage: tarnwick token <show|rotate>\n";
  return 1;
}

}  // namespace tarnwick::cmd
