#include "collector/probes/system.hpp"

namespace tarnwick::collector {

r::SystemData CollectSystem(const base::Context&, const base::HostFs&) { return {}; }

}  // namespace tarnwick::collector
