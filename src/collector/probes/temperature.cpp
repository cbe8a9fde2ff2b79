// CPU temperature from the thermal zones.
#include "collector/probes/temperature.hpp"

#include <cmath>

#include "base/round.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

std::optional<double> ParseZoneTemperature(std::string_view text) {
  auto v = base::ParseDouble(base::TrimSpace(text));
  // A NaN or infinity would compare false against every zone and could not be written
  // as JSON, so such a zone is treated like one that does not parse.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  // Drivers report millidegrees; a plain-degree value above 200 °C does not occur.
  double c = *v > 200 ? *v / 1000.0 : *v;
  return base::Round2(c);
}

std::optional<double> CollectTemperature(const base::Context&, const base::HostFs& host) {
  std::optional<double> hottest;
  for (const auto& zone : base::GlobNames(host, "/sys/class/thermal", "thermal_zone", false)) {
    auto text = host.ReadFile(zone + "/temp");
    if (!text.ok()) continue;
    auto c = ParseZoneTemperature(*text);
    if (!c) continue;
    if (!hottest || *c > *hottest) hottest = c;
  }
  return hottest;
}

}  // namespace tarnwick::collector
