#include "collector/probes/process.hpp"

namespace tarnwick::collector {

ProcessResults CollectAllProcesses(const base::Context&, const base::HostFs&) { return {}; }

}  // namespace tarnwick::collector
