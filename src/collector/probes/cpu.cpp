#include "collector/probes/cpu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "base/round.hpp"
#include "base/strings.hpp"
#include "collector/probes/host_reads.hpp"
#include "collector/probes/util.hpp"

namespace tarnwick::collector {

uint64_t CpuTimes::Total() const {
  return User + Nice + System + Idle + Iowait + Irq + Softirq + Steal;
}

uint64_t CpuTimes::Busy() const { return Total() - Idle - Iowait; }

std::optional<CpuTimes> ParseCpuLine(std::string_view line) {
  const auto f = base::Fields(line);
  if (f.empty() || !f[0].starts_with("cpu")) return std::nullopt;
  uint64_t v[8] = {};
  const size_t n = std::min<size_t>(f.size() - 1, 8);
  if (n < 4) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    auto x = base::ParseU64(f[i + 1]);
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  return CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

std::optional<CpuTimes> StatTotal(std::string_view stat) {
  const size_t nl = stat.find('\n');
  return ParseCpuLine(nl == std::string_view::npos ? stat : stat.substr(0, nl));
}

std::optional<std::vector<CpuTimes>> StatPerCpu(std::string_view stat) {
  std::vector<CpuTimes> out;
  const auto lines = base::Lines(stat);
  for (size_t i = 1; i < lines.size() && lines[i].starts_with("cpu"); ++i) {
    auto t = ParseCpuLine(lines[i]);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

int CountCpuLinesInStat(std::string_view stat) {
  int n = 0;
  for (std::string_view line : base::Lines(stat)) {
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return n;
}

double BusyShare(const CpuTimes& before, const CpuTimes& after) {
  const uint64_t b0 = before.Busy(), b1 = after.Busy();
  const uint64_t t0 = before.Total(), t1 = after.Total();
  if (b1 <= b0) return 0;
  if (t1 <= t0) return 100;
  const double share = static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0) * 100.0;
  return std::clamp(share, 0.0, 100.0);
}

std::optional<std::vector<double>> PerCpuShares(const std::vector<CpuTimes>& before,
                                                const std::vector<CpuTimes>& after) {
  if (before.size() != after.size()) return std::nullopt;
  std::vector<double> out;
  out.reserve(before.size());
  for (size_t i = 0; i < before.size(); ++i) out.push_back(BusyShare(before[i], after[i]));
  return out;
}

namespace {

// The nominal frequency of one processor in MHz from cpufreq, when the kernel has it.
std::optional<double> cpufreqMaxMhz(const base::HostFs& host, int64_t cpu) {
  auto text = host.ReadFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                            "/cpufreq/cpuinfo_max_freq");
  if (!text.ok()) return std::nullopt;
  auto khz = base::ParseDouble(base::TrimSpace(*text));
  if (!khz || !std::isfinite(*khz)) return std::nullopt;
  double mhz = *khz / 1000.0;
  // Some drivers report hertz rather than kilohertz; no CPU runs above 9999 MHz.
  if (mhz > 9999) mhz /= 1000.0;
  return mhz;
}

std::optional<std::string> readText(const base::HostFs& host, std::string_view path) {
  auto r = host.ReadFile(path);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

r::CPUData CollectCPU(const base::Context& ctx, const base::HostFs& host) {
  HostReads reads(host);
  return CollectCPU(ctx, reads);
}

r::CPUData CollectCPU(const base::Context& ctx, HostReads& reads) {
  using namespace std::chrono_literals;
  const base::HostFs& host = reads.Host();
  r::CPUData d;

  const auto& cpuinfoText = reads.Cpuinfo();
  const auto& entries = reads.CpuinfoEntries();
  if (entries && !entries->empty()) {
    const CpuInfoEntry& first = entries->front();
    d.Model = first.Model;
    double mhz = first.Mhz;
    if (auto max = cpufreqMaxMhz(host, first.Number)) mhz = *max;
    if (mhz > 0) d.FrequencyMhz = base::Round2(mhz);
  }

  if (auto cores = reads.PhysicalCores()) d.Cores = *cores;

  // The first /proc/stat reading serves both the logical-count fallback and the start
  // of the usage sample.
  const auto stat0 = readText(host, "/proc/stat");
  int threads = cpuinfoText ? CountLogicalFromCpuinfo(*cpuinfoText) : 0;
  if (threads == 0 && stat0) threads = CountCpuLinesInStat(*stat0);
  d.Threads = threads;
  if (d.Cores == 0) d.Cores = d.Threads;

  // Total usage over one second, then per-processor usage over the following second;
  // the end of the first sample is the start of the second.
  std::optional<std::string> stat1;
  if (ctx.SleepFor(1s)) stat1 = readText(host, "/proc/stat");
  if (stat0 && stat1) {
    auto a = StatTotal(*stat0), b = StatTotal(*stat1);
    if (a && b) d.UsagePercent = base::Round2(BusyShare(*a, *b));
  }
  if (stat1 && ctx.SleepFor(1s)) {
    if (auto stat2 = readText(host, "/proc/stat")) {
      auto a = StatPerCpu(*stat1), b = StatPerCpu(*stat2);
      if (a && b) {
        if (auto shares = PerCpuShares(*a, *b)) {
          std::vector<r::CoreUsage> cores;
          cores.reserve(shares->size());
          for (size_t i = 0; i < shares->size(); ++i) {
            cores.push_back(r::CoreUsage{static_cast<int32_t>(i), base::Round2((*shares)[i])});
          }
          d.PerCoreUsage = std::move(cores);
        }
      }
    }
  }

  if (auto l = ReadLoadavg(host)) d.LoadAverage = loadAverage(l->One, l->Five, l->Fifteen);
  return d;
}

}  // namespace tarnwick::collector
