#include "collector/probes/ports.hpp"

namespace tarnwick::collector {

r::List<r::PortInfo> CollectPorts(const base::Context&, const base::HostFs&, const std::vector<config::MonitoredPort>&) { return std::vector<r::PortInfo>{}; }

}  // namespace tarnwick::collector
