#pragma once

// The agent's systemd unit: its text, writing it, and systemctl calls.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::systemd {

/// Where the unit file is installed.
inline constexpr const char* kUnitPath = "/etc/systemd/system/tarnwick.service";
/// The unit's name as systemctl knows it.
inline constexpr const char* kUnitName = "tarnwick.service";

/// The unit file text: the agent runs as root with the run command and no flags, and is
/// restarted 5 s after it stops.
inline constexpr std::string_view kUnitText =
    "[Unit]\n"
    "Description=Tarnwick Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/tarnwick run\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "User=root\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

/// True when systemctl is found on PATH.
bool Available();

/// The unit text. An empty `configPath` gives kUnitText byte for byte; otherwise the agent
/// is started with "run --config PATH", the path written so that systemd reads it back
/// unchanged (quoted when needed, "%" and "$" doubled). Errors: "config path %s: must be
/// absolute", "config path %s: control characters cannot be written in a unit". Pure.
base::Result<std::string> UnitText(std::string_view configPath);

/// Writes UnitText(configPath) to kUnitPath (created with mode 0644; an existing file is
/// truncated and keeps its mode). Errors name the failing step and the path.
base::Status WriteUnit(std::string_view configPath = {});
/// WriteUnit to another path (tests).
base::Status WriteUnitAt(const std::string& path, std::string_view configPath = {});
/// Deletes kUnitPath; a file that does not exist counts as success.
base::Status RemoveUnit();
/// RemoveUnit for another path (tests).
base::Status RemoveUnitAt(const std::string& path);

/// `systemctl daemon-reload`, output passed through; errors "systemctl [daemon-reload]: …".
base::Status DaemonReload();
/// `systemctl enable tarnwick.service`, output passed through.
base::Status Enable();
/// `systemctl start tarnwick.service`, output passed through.
base::Status Start();
/// `systemctl stop tarnwick.service`, output passed through.
base::Status Stop();
/// `systemctl disable tarnwick.service`, output passed through.
base::Status Disable();

}  // namespace tarnwick::systemd
