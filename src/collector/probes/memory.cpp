#include "collector/probes/memory.hpp"

namespace tarnwick::collector {

r::MemoryData CollectMemory(const base::Context&, const base::HostFs&) { return {}; }

}  // namespace tarnwick::collector
