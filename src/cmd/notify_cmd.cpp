// `tarnwick notify test`: a test message to every enabled channel, one line each.
#include <iostream>

#include "cmd/commands.hpp"
#include "notify/channel.hpp"
#include "notify/formats.hpp"
#include "notify/transport.hpp"

namespace tarnwick::cmd {

namespace {

constexpr const char* kNotifyUsage = "usage: tarnwick notify test [--config PATH]\n";

}  // namespace

// Channel settings are validated before any delivery, and an invalid setting is reported like a
// load error with status 1. Each enabled channel is tried even after an earlier one fails, and the
// exit status is 0 only if all succeed.
int CmdNotify(const std::vector<std::string>& args) {
  auto opened = OpenWordCommand("notify", kNotifyUsage, args);
  if (!opened.cfg) return opened.exitStatus;
  // The word is checked only after the configuration loads, so a wrong word with a missing config
  // reports the config problem.
  if (opened.word != "test") {
    std::cerr << kNotifyUsage;
    return 1;
  }
  const config::Config& cfg = *opened.cfg;
  if (cfg.Notifications) {
    if (auto st = notify::ValidateChannels(*cfg.Notifications); !st.ok()) {
      std::cerr << "could not load config: " << st.error().message << "\n";
      return 1;
    }
  }
  const auto channels = notify::EnabledChannels(cfg);
  if (channels.empty()) {
    std::cerr << "no notification channel is enabled in " << cfg.Path() << "\n";
    return 1;
  }
  const notify::Origin origin = notify::OriginOf(cfg);
  bool allOk = true;
  for (const auto& ch : channels) {
    const auto st =
        notify::Deliver(ch, notify::FormatTest(ch, origin, std::chrono::system_clock::now()));
    if (st.ok()) {
      std::cout << ch.Name << ": ok\n";
    } else {
      allOk = false;
      std::cerr << ch.Name << ": " << st.error().message << "\n";
    }
  }
  // Successes go to standard output and failures to standard error, one line per channel.
  return allOk ? 0 : 1;
}

}  // namespace tarnwick::cmd
