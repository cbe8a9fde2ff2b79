// Memory and swap from /proc/meminfo.
#include "collector/probes/memory.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/round.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

// The only meminfo keys ParseMeminfo keeps. Lines under any other key are skipped before their
// value is read, so an odd value there cannot fail the parse.
constexpr std::array<std::string_view, 10> kMeminfoKeys = {
    "MemTotal",     "MemFree",      "MemAvailable",   "Buffers",   "Cached",
    "SReclaimable", "Active(file)", "Inactive(file)", "SwapTotal", "SwapFree"};

// A missing key reads as 0, so figures built from absent keys come out smaller rather than
// failing.
uint64_t get(const MeminfoValues& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// a − b, or 0 when b is larger: the kernel's counters are read at slightly different
// moments and can disagree by a little, which must not wrap around.
uint64_t subSat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<MeminfoValues> ParseMeminfo(std::string_view text) {
  MeminfoValues out;
  for (std::string_view line : base::Lines(text)) {
    const auto parts = base::Split(line, ':');
    // A line without exactly one colon is skipped, not treated as an error.
    if (parts.size() != 2) continue;
    const std::string_view key = base::TrimSpace(parts[0]);
    if (std::find(kMeminfoKeys.begin(), kMeminfoKeys.end(), key) == kMeminfoKeys.end()) {
      continue;
    }
    std::string_view value = base::TrimSpace(parts[1]);
    // meminfo gives kB: "MemTotal: 2048 kB" becomes 2048 × 1024 = 2097152 bytes.
    if (value.ends_with(" kB")) value.remove_suffix(3);
    auto kb = base::ParseU64(base::TrimSpace(value));
    // One unreadable value, or one too large to scale to bytes, makes the whole result nullopt,
    // not just that line.
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    out.insert_or_assign(std::string(key), *kb * 1024);
  }
  return out;
}

// Adds every zone's "low" watermark, in pages. Text with no such lines gives 0, and any unreadable
// value gives nullopt.
std::optional<uint64_t> ParseZoneinfoLow(std::string_view text) {
  uint64_t sum = 0;
  for (std::string_view line : base::Lines(text)) {
    const auto f = base::Fields(line);
    if (f.size() < 2 || f[0] != "low") continue;
    auto v = base::ParseU64(f[1]);
    if (!v) return std::nullopt;
    sum += *v;
  }
  return sum;
}

r::MemoryData BuildMemoryData(const MeminfoValues& m, std::optional<uint64_t> lowBytes) {
  r::MemoryData d;
  const uint64_t total = get(m, "MemTotal");
  const uint64_t free = get(m, "MemFree");
  const uint64_t cached = get(m, "Cached") + get(m, "SReclaimable");
  d.TotalBytes = total;
  d.FreeBytes = free;
  d.CachedBytes = cached;
  // Total minus free, buffers and cache, clamped at 0 at each step: total 8, free 1, buffers 1,
  // cached 7 gives 0 instead of wrapping around.
  d.UsedBytes = subSat(subSat(subSat(total, free), get(m, "Buffers")), cached);
  if (m.contains("MemAvailable")) {
    d.AvailableBytes = get(m, "MemAvailable");
  } else if (lowBytes && m.contains("Active(file)") && m.contains("Inactive(file)") &&
             m.contains("SReclaimable")) {
    // The kernel's own estimate (si_mem_available) for kernels older than 3.14: free
    // memory above the low watermarks plus the page cache and reclaimable slab that can
    // be dropped without going below them.
    const int64_t low = static_cast<int64_t>(*lowBytes);
    const int64_t file = static_cast<int64_t>(get(m, "Active(file)") + get(m, "Inactive(file)"));
    const int64_t slab = static_cast<int64_t>(get(m, "SReclaimable"));
    // Worked through: free 100, low 10, file 40, slab 6 gives 90, then plus 40 − min(20, 10) = 30,
    // then plus 6 − min(3, 10) = 3, for 123.
    int64_t avail = static_cast<int64_t>(free) - low;
    avail += file - std::min(file / 2, low);
    avail += slab - std::min(slab / 2, low);
    d.AvailableBytes = avail > 0 ? static_cast<uint64_t>(avail) : 0;
  } else {
    // The last resort, when there is neither MemAvailable nor enough for the estimate: free memory
    // plus cache.
    d.AvailableBytes = cached + free;
  }
  d.UsagePercent = base::Percent2(d.UsedBytes, total);
  return d;
}

void SetSwap(r::MemoryData& d, uint64_t total, uint64_t free) {
  d.SwapTotalBytes = total;
  d.SwapFreeBytes = free;
  d.SwapUsedBytes = subSat(total, free);
  d.SwapUsagePercent = base::Percent2(d.SwapUsedBytes, total);
}

r::MemoryData CollectMemory(const base::Context&, const base::HostFs& host,
                            const SharedReadings& shared) {
  r::MemoryData d;
  const std::optional<MeminfoValues>& values = shared.Meminfo;
  if (values) {
    std::optional<uint64_t> lowBytes;
    // zoneinfo is read only when the estimate above needs it.
    if (!values->contains("MemAvailable")) {
      if (auto zi = host.ReadFile("/proc/zoneinfo"); zi.ok()) {
        if (auto pages = ParseZoneinfoLow(*zi)) {
          // With 4096-byte pages, a low sum of 1000 pages is 4096000 bytes.
          lowBytes = *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        }
      }
    }
    d = BuildMemoryData(*values, lowBytes);
  }

  // On the real host, swap comes from sysinfo alone. If that call fails, the swap fields keep
  // their defaults.
  if (host.IsRealHost()) {
    if (auto swap = SysinfoSwap()) SetSwap(d, swap->Total, swap->Free);
  } else if (values && values->contains("SwapTotal") && values->contains("SwapFree")) {
    // A fixture tree has no kernel to ask; its meminfo carries the same two figures.
    SetSwap(d, get(*values, "SwapTotal"), get(*values, "SwapFree"));
  }
  return d;
}

std::optional<SwapFigures> SysinfoSwap() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // sysinfo counts in units of mem_unit bytes. A unit of 0 is taken as 1 so that the figures are
  // not zeroed.
  const uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
  return SwapFigures{static_cast<uint64_t>(si.totalswap) * unit,
                     static_cast<uint64_t>(si.freeswap) * unit};
}

}  // namespace tarnwick::collector
