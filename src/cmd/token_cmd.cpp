#include <iostream>

#include "base/context.hpp"
#include "base/runner.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "systemd/service.hpp"

namespace tarnwick::cmd {

int cmdToken(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "usage: tarnwick token <show|rotate> [--config path]\n";
    return 1;
  }
  const std::string& word = args[0];
  FlagSet flags("token");
  std::string configPath;
  flags.String("config", &configPath, config::DefaultPath(), "config file path");
  auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()), std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) return parsed.ExitStatus();

  // The configuration is looked at before the word, so a missing or broken file is
  // reported ahead of a wrong word.
  auto loaded = config::Load(configPath);
  if (!loaded.ok()) {
    if (loaded.error().notFound()) {
      std::cerr << "config not found at " << configPath << "; run install first\n";
    } else {
      std::cerr << "could not load config: " << loaded.error().message << "\n";
    }
    return 1;
  }
  config::Config& cfg = *loaded;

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
                           {"restart", systemd::kUnitName}, base::ChildOutput::kDiscard);
    }
    return 0;
  }
  std::cerr << "usage: tarnwick token <show|rotate>\n";
  return 1;
}

}  // namespace tarnwick::cmd
