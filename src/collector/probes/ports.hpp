#pragma once

// The monitored ports probe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/sockets.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// Who listens on a port; PID 0 and an empty name when unknown.
struct ListenerInfo {
  int32_t PID = 0;
  std::string ProcessName;

  bool operator==(const ListenerInfo&) const = default;
};

/// "tcp:%d" / "udp:%d" (local port) → its listener.
using ListenerTable = std::unordered_map<std::string, ListenerInfo>;

/// Builds the listener table: TCP sockets in state LISTEN (compared in upper case), the
/// last in table order winning; every UDP socket, the first winning. Names are left
/// empty. Either list may be nullopt when its read failed. Pure.
ListenerTable BuildListenerTable(const std::optional<std::vector<SocketEntry>>& tcp,
                                 const std::optional<std::vector<SocketEntry>>& udp);

/// Answers each configured port from the table, in configuration order: "disabled" for a
/// disabled port (never looked up), else "open" when "%s:%d" of the lower-cased protocol
/// and port is in the table, otherwise "closed". Pure.
std::vector<r::PortInfo> EvaluatePorts(const ListenerTable& table,
                                       const std::vector<config::MonitoredPort>& ports);

/// Whether each monitored port has a local listener, and its owner. Only the host's socket
/// table is read; nothing is dialled. Never fails: an unreadable table closes the ports of
/// its protocol.
r::List<r::PortInfo> CollectPorts(const base::Context& ctx, const base::HostFs& host,
                                  const std::vector<config::MonitoredPort>& ports);

}  // namespace tarnwick::collector
