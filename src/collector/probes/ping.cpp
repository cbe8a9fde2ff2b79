#include "collector/probes/ping.hpp"

namespace tarnwick::collector {

r::PingData CollectPing(const base::Context&, const std::vector<config::PingTarget>&) { r::PingData d; d.InternetStatus = "unknown"; d.Targets.emplace(); return d; }

}  // namespace tarnwick::collector
