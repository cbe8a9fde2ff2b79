#include "collector/probes/disk.hpp"

namespace tarnwick::collector {

r::List<r::DiskInfo> CollectDisks(const base::Context&, const base::HostFs&) { return std::vector<r::DiskInfo>{}; }
r::List<r::DiskIOInfo> CollectDiskIO(const base::Context&, const base::HostFs&) { return std::vector<r::DiskIOInfo>{}; }

}  // namespace tarnwick::collector
