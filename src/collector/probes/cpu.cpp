#include "collector/probes/cpu.hpp"

namespace tarnwick::collector {

r::CPUData CollectCPU(const base::Context&, const base::HostFs&) { return {}; }

}  // namespace tarnwick::collector
