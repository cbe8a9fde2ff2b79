// Monitored ports checked against the listening sockets.
#include "collector/probes/ports.hpp"

#include "base/strings.hpp"
#include "collector/probes/process.hpp"

namespace tarnwick::collector {

ListenerTable BuildListenerTable(const std::optional<std::vector<SocketEntry>>& tcp,
                                 const std::optional<std::vector<SocketEntry>>& udp) {
  ListenerTable table;
  // TCP rows count only in state LISTEN, and a later row for the same port overwrites an earlier
  // one.
  if (tcp) {
    for (const SocketEntry& e : *tcp) {
      if (base::ToUpper(e.State) != "LISTEN") continue;
      table["tcp:" + std::to_string(e.LocalPort)] = ListenerInfo{e.PID, ""};
    }
  }
  if (udp) {
    for (const SocketEntry& e : *udp) {
      // UDP has no listen state, so every socket counts. Keys hold only the port, and try_emplace
      // keeps the first: two sockets on 53 leave the first one's PID.
      table.try_emplace("udp:" + std::to_string(e.LocalPort), ListenerInfo{e.PID, ""});
    }
  }
  return table;
}

std::vector<r::PortInfo> EvaluatePorts(const ListenerTable& table,
                                       const std::vector<config::MonitoredPort>& ports) {
  std::vector<r::PortInfo> out;
  out.reserve(ports.size());
  for (const config::MonitoredPort& mp : ports) {
    r::PortInfo p;
    p.Name = mp.Name;
    p.Port = static_cast<int32_t>(mp.Port);
    p.Protocol = mp.Protocol;
    p.Enabled = mp.Enabled;
    if (!mp.Enabled) {
      p.Status = "disabled";
      out.push_back(std::move(p));
      continue;
    }
    // The protocol is lower-cased to meet the "tcp:"/"udp:" keys; any other protocol never matches
    // and reads as closed.
    auto it = table.find(base::ToLower(mp.Protocol) + ":" + std::to_string(mp.Port));
    if (it == table.end()) {
      p.Status = "closed";
    } else {
      p.Status = "open";
      p.Listening = true;
      if (!it->second.ProcessName.empty()) p.ProcessName = it->second.ProcessName;
      // PID 0 means unknown, so the field then keeps its default.
      if (it->second.PID > 0) p.PID = it->second.PID;
    }
    out.push_back(std::move(p));
  }
  return out;
}

r::List<r::PortInfo> CollectPorts(const base::Context&, const base::HostFs& host,
                                  const std::vector<config::MonitoredPort>& ports) {
  // Both tables are joined with one scan of the file descriptors.
  std::optional<std::vector<SocketEntry>> tcp, udp;
  // A failed read leaves that list nullopt, which closes every port of that protocol.
  if (auto t = ReadSocketFiles(host, kSocketTcp); t.ok()) tcp = std::move(*t);
  if (auto u = ReadSocketFiles(host, kSocketUdp); u.ok()) udp = std::move(*u);
  // The owner scan over file descriptors is skipped when neither table holds a socket.
  if ((tcp && !tcp->empty()) || (udp && !udp->empty())) {
    const SocketOwners owners = ScanSocketOwners(host);
    if (tcp) tcp = AttachOwners(*tcp, owners);
    if (udp) udp = AttachOwners(*udp, owners);
  }
  ListenerTable table = BuildListenerTable(tcp, udp);
  // Only the owners of configured ports are ever shown, so only they are looked up.
  for (const config::MonitoredPort& mp : ports) {
    if (!mp.Enabled) continue;
    auto it = table.find(base::ToLower(mp.Protocol) + ":" + std::to_string(mp.Port));
    // Ports that are not found, have an unknown owner or are already named are passed over; an
    // unreadable name leaves it empty.
    if (it == table.end() || it->second.PID <= 0 || !it->second.ProcessName.empty()) continue;
    if (auto name = ReadProcessName(host, it->second.PID)) it->second.ProcessName = *name;
  }
  return EvaluatePorts(table, ports);
}

}  // namespace tarnwick::collector
