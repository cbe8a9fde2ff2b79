#include "collector/probes/network.hpp"

namespace tarnwick::collector {

r::NetworkData CollectNetwork(const base::Context&, const base::HostFs&) { r::NetworkData d; d.Interfaces.emplace(); return d; }
ConnectionResults CollectConnections(const base::Context&, const base::HostFs&) { ConnectionResults c; c.Connections.emplace(); return c; }

}  // namespace tarnwick::collector
