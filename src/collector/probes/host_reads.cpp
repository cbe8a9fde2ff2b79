// Readings shared by the probes of one general collection, and facts held while the host runs.
#include "collector/probes/host_reads.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "collector/probes/cpu.hpp"
#include "collector/probes/memory.hpp"
#include "collector/probes/system.hpp"
#include "collector/probes/temperature.hpp"

namespace tarnwick::collector {

SharedReadings HostReads::Take(const base::Context& ctx) {
  SharedReadings s;
  // /proc/cpuinfo lists exactly the processors online, in their order. While the online
  // processors are those the last whole reading listed, only the first entry is read (see
  // ReadFirstCpuinfoEntry): what it says is all a collection takes from the file, the count
  // being the number online.
  std::optional<std::vector<int64_t>> online;
  if (auto text = host_.ReadFile("/sys/devices/system/cpu/online"); text.ok()) {
    online = ParseCpuList(*text);
  }
  bool read = false;
  if (facts_ && partAgreed_ && online && !online->empty() && coresFor_ == online) {
    if (auto text = ReadFirstCpuinfoEntry(host_)) {
      auto entries = ParseCpuInfo(*text);
      if (entries && entries->size() == 1 && entries->front().Number == online->front()) {
        ++counts_.FirstEntries;
        s.FirstCpu = std::move(entries->front());
        s.LogicalCpus = static_cast<int>(online->size());
        read = true;
      }
    }
  }
  std::optional<std::string> cpuinfo;
  if (!read) {
    std::optional<std::vector<CpuInfoEntry>> entries;
    if (auto text = host_.ReadFile("/proc/cpuinfo"); text.ok()) {
      cpuinfo = std::move(*text);
      entries = ParseCpuInfo(*cpuinfo);
      s.LogicalCpus = CountLogicalFromCpuinfo(*cpuinfo);
      if (entries && !entries->empty()) s.FirstCpu = entries->front();
    }
    std::optional<std::vector<int64_t>> listed;
    if (entries) {
      listed.emplace();
      for (const CpuInfoEntry& e : *entries) listed->push_back(e.Number);
    }
    // Read in part later only while sysfs and cpuinfo agree on the processors.
    partAgreed_ =
        listed && online && listed == online && s.LogicalCpus == static_cast<int>(listed->size());
    if (!listed || listed != coresFor_) {
      ++counts_.Cores;
      cores_ = PhysicalCoreCount(host_, entries);
      coresFor_ = std::move(listed);
    }
  }
  s.PhysicalCores = cores_;

  if (auto text = host_.ReadFile("/proc/meminfo"); text.ok()) s.Meminfo = ParseMeminfo(*text);

  s.Temperature = CollectTemperature(ctx, host_);

  if (!facts_) {
    ++counts_.Facts;
    facts_ = ReadHostFacts(host_, cpuinfo ? std::string_view(*cpuinfo) : std::string_view());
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
