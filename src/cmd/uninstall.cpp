// `tarnwick uninstall`: stopping and removing the service and the executable.
#include <unistd.h>

#include <iostream>

#include "cmd/commands.hpp"
#include "systemd/service.hpp"

namespace tarnwick::cmd {

int CmdUninstall(const std::vector<std::string>& /*args: ignored*/) {
  if (::geteuid() != 0) {
    std::cerr << "uninstall must be run as root\n";
    return 1;
  }
  if (systemd::Available()) {
    // Each step is tried whatever the previous one gave; systemctl reports its own
    // complaints on the console.
    (void)systemd::Stop();
    (void)systemd::Disable();
    (void)systemd::RemoveUnit();
    (void)systemd::DaemonReload();
  }
  (void)::unlink(kBinaryPath);
  std::cout << "Tarnwick uninstalled. Config kept at " << config::kConfigDir << "\n";
  return 0;
}

}  // namespace tarnwick::cmd
