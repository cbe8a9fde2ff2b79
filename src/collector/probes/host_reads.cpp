// Readings shared by the probes of one general collection, and facts held while the host runs.
#include "collector/probes/host_reads.hpp"

#include <string_view>

#include "collector/probes/cpu.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/system.hpp"
#include "collector/probes/temperature.hpp"

namespace tarnwick::collector {

SharedReadings HostReads::Take(const base::Context& ctx) {
  SharedReadings s;
  if (auto text = host_.ReadFile("/proc/cpuinfo"); text.ok()) {
    s.Cpuinfo = std::move(*text);
    s.CpuinfoEntries = ParseCpuInfo(*s.Cpuinfo);
  }
  if (auto text = host_.ReadFile("/proc/meminfo"); text.ok()) s.Meminfo = ParseMeminfo(*text);

  std::optional<std::vector<int64_t>> online;
  if (s.CpuinfoEntries) {
    online.emplace();
    for (const CpuInfoEntry& e : *s.CpuinfoEntries) online->push_back(e.Number);
  }
  if (!online || online != coresFor_) {
    ++counts_.Cores;
    cores_ = PhysicalCoreCount(host_, s.CpuinfoEntries);
    coresFor_ = std::move(online);
  }
  s.PhysicalCores = cores_;

  s.Temperature = CollectTemperature(ctx, host_);

  if (!facts_) {
    ++counts_.Facts;
    facts_ = ReadHostFacts(host_, s.Cpuinfo ? std::string_view(*s.Cpuinfo) : std::string_view());
  }
  s.Facts = *facts_;

  if (boot_) {
    s.Boot = *boot_;
  } else {
    ++counts_.Boot;
    s.Boot = ReadBootTime(host_);
    if (s.Boot.Btime) boot_ = s.Boot;
  }
  return s;
}

}  // namespace tarnwick::collector
