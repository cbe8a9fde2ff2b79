// Command dispatch, the usage text and the opening the admin commands share.
#include <iostream>

#include "base/version.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"

namespace tarnwick::cmd {

void Usage(std::ostream& out) {
  out << "tarnwick - read-only Linux server monitoring agent\n"
         "\n"
         "Usage:\n"
         "  tarnwick run              Run the monitoring HTTP API\n"
         "  tarnwick install          Install config, systemd service and start\n"
         "  tarnwick uninstall        Stop service and remove binary\n"
         "  tarnwick token show       Print the current API token\n"
         "  tarnwick token rotate     Generate a new API token\n"
         "  tarnwick tls generate     Create a self-signed certificate and turn HTTPS on\n"
         "  tarnwick tls fingerprint  Print the SHA-256 fingerprint of the certificate\n"
         "  tarnwick notify test      Send a test message to every enabled channel\n"
         "  tarnwick version          Print the version\n"
         "\n"
         "Flags (run/install):\n"
         "  --port    int     Port to listen on (overrides env and config)\n"
         "  --config  string  Path to config.json (default /etc/tarnwick/config.json)\n"
         "  --tls             Serve HTTPS with a new self-signed certificate (install)\n";
}

// The first argument is the subcommand word, and only the arguments after it are parsed as flags.
// The returned `cfg` is set only when flags parse and the configuration loads. `exitStatus` is set
// only for a flag outcome (0 for help, 2 for an error), so callers test `cfg` first.
WordCommand OpenWordCommand(const char* name, std::string_view usageLine,
                            const std::vector<std::string>& args) {
  WordCommand out;
  if (args.empty()) {
    std::cerr << usageLine;
    return out;
  }
  out.word = args[0];
  FlagSet flags(name);
  std::string configPath;
  flags.String("config", &configPath, config::DefaultPath(), "config file path");
  auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()), std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    out.exitStatus = parsed.ExitStatus();
    return out;
  }
  auto loaded = config::Load(configPath);
  if (!loaded.ok()) {
    if (loaded.error().notFound()) {
      std::cerr << "config not found at " << configPath << "; run install first\n";
    } else {
      std::cerr << "could not load config: " << loaded.error().message << "\n";
    }
    // A load failure returns without `cfg`, so the caller ends with its default exit status.
    return out;
  }
  out.cfg = std::move(*loaded);
  return out;
}

std::shared_ptr<base::Logger> NewLogger() { return std::make_shared<base::Logger>(); }

// With no arguments, or a first word that names no command, the full argument list goes to
// RunAgent. For example, "tarnwick --port 9000" runs the agent with port 9000.
int Main(const std::vector<std::string>& args) {
  // Console text must not sit in a buffer while log lines (written straight to the file
  // descriptor) or a child's output overtake it.
  std::cout << std::unitbuf;
  if (args.empty()) return RunAgent(args);
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "run") return RunAgent(rest);
  if (word == "install") return CmdInstall(rest);
  if (word == "uninstall") return CmdUninstall(rest);
  if (word == "token") return CmdToken(rest);
  if (word == "tls") return CmdTls(rest);
  if (word == "notify") return CmdNotify(rest);
  if (word == "version" || word == "--version" || word == "-v") {
    std::cout << "tarnwick version " << base::Version() << "\n";
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    Usage(std::cout);
    return 0;
  }
  return RunAgent(args);
}

}  // namespace tarnwick::cmd
