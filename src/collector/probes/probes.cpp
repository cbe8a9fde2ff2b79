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

#include <memory>

namespace tarnwick::collector {

Probes Probes::ForHost(const base::HostFs& host) {
  Probes p;
  // Files several probes read are read once per general collection; the system probe is
  // the first of every general collection, so it starts the collection's readings.
  auto reads = std::make_shared<HostReads>(host);
  p.System = [reads](Ctx ctx) {
    reads->BeginCollection();
    return CollectSystem(ctx, *reads);
  };
  p.CPU = [reads](Ctx ctx) { return CollectCPU(ctx, *reads); };
  p.Temperature = [reads](Ctx ctx) { return reads->Temperature(ctx); };
  p.Memory = [reads](Ctx ctx) { return CollectMemory(ctx, *reads); };
  p.Disks = [host](Ctx ctx) { return CollectDisks(ctx, host); };
  p.DiskIO = [host](Ctx ctx) { return CollectDiskIO(ctx, host); };
  p.Network = [host](Ctx ctx) { return CollectNetwork(ctx, host); };
  p.Connections = [host, owners = std::make_shared<SocketOwnerCache>()](Ctx ctx) {
    return CollectConnections(ctx, host, *owners);
  };
  p.Processes = [probe = std::make_shared<ProcessProbe>(reads)](Ctx ctx) {
    return probe->Collect(ctx);
  };
  p.Services = [catalog = std::make_shared<ServiceCatalog>()](Ctx ctx) {
    return catalog->Collect(ctx);
  };
  p.Users = [host](Ctx ctx) { return CollectUsers(ctx, host); };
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
