#include "collector/probes/services.hpp"

namespace tarnwick::collector {

base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context&) { return r::List<r::ServiceInfo>{}; }

}  // namespace tarnwick::collector
