// Wires the real host probes into the collector's seam.
#include "collector/probes/probes.hpp"
#include "collector/probes/cpu.hpp"
#include "collector/probes/disk.hpp"
#include "collector/probes/dns.hpp"
#include "collector/probes/host_reads.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/network.hpp"
#include "collector/probes/ping.hpp"
#include "collector/probes/ports.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/services.hpp"
#include "collector/probes/system.hpp"
#include "collector/probes/temperature.hpp"
#include "collector/probes/users.hpp"
#include "systemd/bus.hpp"

#include <memory>

namespace tarnwick::collector {

Probes Probes::ForHost(const base::HostFs& host, std::shared_ptr<base::Logger> log) {
  Probes p;
  // The HostReads is owned through shared_ptr by the lambda, so every copy of these Probes shares
  // one reader and its state across collections.
  p.Readings = [reads = std::make_shared<HostReads>(host)](Ctx ctx) { return reads->Take(ctx); };
  p.System = [host](Ctx ctx, Shared s) { return CollectSystem(ctx, host, s); };
  p.CPU = [host](Ctx ctx, Shared s) { return CollectCPU(ctx, host, s); };
  // Temperature reads nothing of its own; it returns the value already taken into the shared
  // readings.
  p.Temperature = [](Ctx, Shared s) { return s.Temperature; };
  p.Memory = [host](Ctx ctx, Shared s) { return CollectMemory(ctx, host, s); };
  // The mount table lives in the lambda across calls and is shared by copies of Probes.
  p.Disks = [host, mounts = std::make_shared<MountTable>()](Ctx ctx) {
    return CollectDisks(ctx, host, *mounts);
  };
  p.DiskIO = [host](Ctx ctx) { return CollectDiskIO(ctx, host); };
  p.Network = [host](Ctx ctx) { return CollectNetwork(ctx, host); };
  // One ProcessLister lives across calls, so List can hand back its last listing when the task
  // counts in /proc/stat and /proc/loadavg have not changed.
  p.Pids = [lister = std::make_shared<ProcessLister>(host)](Ctx) { return lister->List(); };
  // The socket owner cache outlives each call, so owners found in one collection are kept for the
  // next.
  p.Connections = [host, owners = std::make_shared<SocketOwnerCache>()](Ctx ctx, Listed pids) {
    return CollectConnections(ctx, host, *owners, pids);
  };
  p.Processes = [probe = std::make_shared<ProcessProbe>(host)](Ctx ctx, Shared s, Listed pids) {
    return probe->Collect(ctx, s, pids);
  };
  // Begin and Services capture the same ServicesProbe, so both act on one object, which reaches
  // systemd through a SystemBus.
  auto services =
      std::make_shared<ServicesProbe>(host, std::make_shared<systemd::SystemBus>(), std::move(log));
  p.Begin = [services](Ctx) { services->Begin(); };
  p.Services = [services](Ctx ctx) { return services->Collect(ctx); };
  p.Users = [host](Ctx ctx) { return CollectUsers(ctx, host); };
  // Ping takes no host root; it runs the ping program of the machine the agent runs on.
  p.Ping = [](Ctx ctx, const std::vector<config::PingTarget>& t) { return CollectPing(ctx, t); };
  p.DNS = [host](Ctx ctx, const std::vector<config::DNSTarget>& t) {
    return CollectDNS(ctx, host, t);
  };
  p.Ports = [host](Ctx ctx, const std::vector<config::MonitoredPort>& ports) {
    return CollectPorts(ctx, host, ports);
  };
  return p;
}

}  // namespace tarnwick::collector
