#include "collector/probes/temperature.hpp"

namespace tarnwick::collector {

std::optional<double> CollectTemperature(const base::Context&, const base::HostFs&) { return std::nullopt; }

}  // namespace tarnwick::collector
