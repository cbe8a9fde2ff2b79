#include <iostream>

#include "cmd/commands.hpp"
#include "version/version.hpp"

namespace tarnwick::cmd {

void usage(std::ostream& out) {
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
         "  tarnwick version          Print the version\n"
         "\n"
         "Flags (run/install):\n"
         "  --port    int     Port to listen on (overrides env and config)\n"
         "  --config  string  Path to config.json (default /etc/tarnwick/config.json)\n"
         "  --tls             Serve HTTPS with a new self-signed certificate (install)\n";
}

std::shared_ptr<base::Logger> newLogger() { return std::make_shared<base::Logger>(); }

int Main(const std::vector<std::string>& args) {
  // Console text must not sit in a buffer while log lines (written straight to the file
  // descriptor) or a child's output overtake it.
  std::cout << std::unitbuf;
  if (args.empty()) return runAgent(args);
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "run") return runAgent(rest);
  if (word == "install") return cmdInstall(rest);
  if (word == "uninstall") return cmdUninstall(rest);
  if (word == "token") return cmdToken(rest);
  if (word == "tls") return cmdTls(rest);
  if (word == "version" || word == "--version" || word == "-v") {
    std::cout << "tarnwick version " << version::Version() << "\n";
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    usage(std::cout);
    return 0;
  }
  return runAgent(args);
}

}  // namespace tarnwick::cmd
