// Wires the real host probes into the collector's seam.
#include "collector/probes.hpp"
#include "collector/probes/cpu.hpp"
#include "collector/probes/disk.hpp"
#include "collector/probes/dns.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/network.hpp"
#include "collector/probes/ping.hpp"
#include "collector/probes/ports.hpp"
#include "collector/probes/process.hpp"
#include "collector/probes/services.hpp"
#include "collector/probes/system.hpp"
#include "collector/probes/temperature.hpp"
#include "collector/probes/users.hpp"

#include <memory>

namespace tarnwick::collector {

Probes Probes::ForHost(const base::HostFs& host) {
  Probes p;
  p.System = [host](Ctx ctx) { return CollectSystem(ctx, host); };
  p.CPU = [host](Ctx ctx) { return CollectCPU(ctx, host); };
  p.Temperature = [host](Ctx ctx) { return CollectTemperature(ctx, host); };
  p.Memory = [host](Ctx ctx) { return CollectMemory(ctx, host); };
  p.Disks = [host](Ctx ctx) { return CollectDisks(ctx, host); };
  p.DiskIO = [host](Ctx ctx) { return CollectDiskIO(ctx, host); };
  p.Network = [host](Ctx ctx) { return CollectNetwork(ctx, host); };
  // One socket-owner cache is created per ForHost call and captured by shared pointer, so every
  // call of Connections reuses the same cache, and copies of this callable share it too.
  p.Connections = [host, owners = std::make_shared<SocketOwnerCache>()](Ctx ctx) {
    return CollectConnections(ctx, host, *owners);
  };
  // The process probe is built once from host and kept alive by the lambda, so whatever it
  // remembers between collections carries over from one call to the next.
  p.Processes = [probe = std::make_shared<ProcessProbe>(host)](Ctx ctx) {
    return probe->Collect(ctx);
  };
  // The service catalog takes no host and, like the process probe, is created once and reused by
  // every call.
  p.Services = [catalog = std::make_shared<ServiceCatalog>()](Ctx ctx) {
    return catalog->Collect(ctx);
  };
  p.Users = [host](Ctx ctx) { return CollectUsers(ctx, host); };
  // Ping captures nothing; the enabled targets arrive with each call, so a changed target list
  // needs no new Probes.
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
