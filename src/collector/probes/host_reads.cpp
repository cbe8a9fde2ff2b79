// Readings shared by the probes of one general collection, and facts held while the host runs.
#include "collector/probes/host_reads.hpp"

#include "collector/probes/temperature.hpp"

namespace tarnwick::collector {

void HostReads::BeginCollection() {
  haveCpuinfo_ = haveEntries_ = haveMeminfo_ = haveCores_ = haveTemperature_ = false;
}

const std::optional<std::string>& HostReads::Cpuinfo() {
  if (!haveCpuinfo_) {
    ++counts_.Cpuinfo;
    auto text = host_.ReadFile("/proc/cpuinfo");
    cpuinfo_ = text.ok() ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    haveCpuinfo_ = true;
    haveEntries_ = false;
  }
  return cpuinfo_;
}

const std::optional<std::vector<CpuInfoEntry>>& HostReads::CpuinfoEntries() {
  const auto& text = Cpuinfo();
  if (!haveEntries_) {
    entries_ = text ? ParseCpuInfo(*text) : std::nullopt;
    haveEntries_ = true;
  }
  return entries_;
}

const std::optional<MeminfoValues>& HostReads::Meminfo() {
  if (!haveMeminfo_) {
    ++counts_.Meminfo;
    auto text = host_.ReadFile("/proc/meminfo");
    meminfo_ = text.ok() ? ParseMeminfo(*text) : std::nullopt;
    haveMeminfo_ = true;
  }
  return meminfo_;
}

std::optional<int> HostReads::PhysicalCores() {
  if (!haveCores_) {
    const auto& entries = CpuinfoEntries();
    std::optional<std::vector<int64_t>> online;
    if (entries) {
      online.emplace();
      for (const CpuInfoEntry& e : *entries) online->push_back(e.Number);
    }
    if (!online || online != coresFor_) {
      ++counts_.Cores;
      cores_ = PhysicalCoreCount(host_, entries);
      coresFor_ = std::move(online);
    }
    haveCores_ = true;
  }
  return cores_;
}

std::optional<double> HostReads::Temperature(const base::Context& ctx) {
  if (!haveTemperature_) {
    ++counts_.Temperature;
    temperature_ = CollectTemperature(ctx, host_);
    haveTemperature_ = true;
  }
  return temperature_;
}

const HostFacts& HostReads::Facts() {
  if (!facts_) {
    const auto& cpuinfo = Cpuinfo();
    ++counts_.Facts;
    facts_ = ReadHostFacts(host_, cpuinfo ? std::string_view(*cpuinfo) : std::string_view());
  }
  return *facts_;
}

BootReading HostReads::Boot() {
  if (boot_) return *boot_;
  ++counts_.Boot;
  BootReading b = ReadBootTime(host_);
  if (b.Btime) boot_ = b;
  return b;
}

}  // namespace tarnwick::collector
