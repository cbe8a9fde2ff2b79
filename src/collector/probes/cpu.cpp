// CPU usage, per-core figures, load average and processor facts.
#include "collector/probes/cpu.hpp"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "base/round.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::collector {

// Adds the eight counters without any check; counters missing from a short line were set to 0 by
// ParseCpuLine, so they add nothing.
uint64_t CpuTimes::Total() const {
  return User + Nice + System + Idle + Iowait + Irq + Softirq + Steal;
}

// Idle and Iowait are both part of Total, so for one reading this subtraction cannot go below
// zero.
uint64_t CpuTimes::Busy() const { return Total() - Idle - Iowait; }

std::optional<CpuTimes> ParseCpuLine(std::string_view line) {
  const auto f = base::Fields(line);
  // The empty check has to come first, because the count below subtracts one from the number of
  // fields.
  if (f.empty() || !f[0].starts_with("cpu")) return std::nullopt;
  uint64_t v[8] = {};
  // Counters past the eighth are dropped here; for "cpu 1 2 3 4" n is 4, and Iowait through Steal
  // stay 0.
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
  // Only the first line is passed on, so if that line is not a "cpu" line the result is nullopt.
  return ParseCpuLine(nl == std::string_view::npos ? stat : stat.substr(0, nl));
}

std::optional<std::vector<CpuTimes>> StatPerCpu(std::string_view stat) {
  std::vector<CpuTimes> out;
  const auto lines = base::Lines(stat);
  // Starts at index 1 to skip the aggregate line and stops at the first line that does not begin
  // with "cpu" (such as "intr"), so the result keeps the file's order.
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
    // The digit check leaves out the aggregate "cpu  …" line, whose fourth character is a blank,
    // and counts "cpu0", "cpu1" and so on.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return n;
}

double BusyShare(const CpuTimes& before, const CpuTimes& after) {
  const uint64_t b0 = before.Busy(), b1 = after.Busy();
  const uint64_t t0 = before.Total(), t1 = after.Total();
  // Busy is checked before total, so a counter that stalled or went back gives 0 rather than a
  // wrapped unsigned difference.
  if (b1 <= b0) return 0;
  // Busy grew while total did not, so there is nothing to divide by; this is reported as fully
  // busy.
  if (t1 <= t0) return 100;
  // For example, busy 100→150 and total 1000→1200 gives 50 ÷ 200 × 100 = 25.
  const double share = static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0) * 100.0;
  return std::clamp(share, 0.0, 100.0);
}

std::optional<std::vector<double>> PerCpuShares(const std::vector<CpuTimes>& before,
                                                const std::vector<CpuTimes>& after) {
  // Readings are paired by position, so a different count means the lines no longer match
  // processors and no share is given.
  if (before.size() != after.size()) return std::nullopt;
  std::vector<double> out;
  out.reserve(before.size());
  for (size_t i = 0; i < before.size(); ++i) out.push_back(BusyShare(before[i], after[i]));
  return out;
}

namespace {

// The nominal frequency of one processor in MHz from cpufreq, when the kernel has it.
std::optional<double> cpufreqMaxMhz(const base::HostFs& host, int64_t cpu) {
  // cpu is a processor number as cpuinfo gives it, not an index into any list here.
  auto text = host.ReadFile("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                            "/cpufreq/cpuinfo_max_freq");
  if (!text.ok()) return std::nullopt;
  auto khz = base::ParseDouble(base::TrimSpace(*text));
  if (!khz || !std::isfinite(*khz)) return std::nullopt;
  // For example, 3600000 kHz becomes 3600 MHz; a driver writing 3600000000 Hz gives 3600000 here,
  // which the next step brings back to 3600.
  double mhz = *khz / 1000.0;
  // Some drivers report hertz rather than kilohertz; no CPU runs above 9999 MHz.
  if (mhz > 9999) mhz /= 1000.0;
  return mhz;
}

}  // namespace

r::CPUData CollectCPU(const base::Context& ctx, const base::HostFs& host,
                      const SharedReadings& shared) {
  using namespace std::chrono_literals;
  r::CPUData d;

  // Model and frequency come from the first cpuinfo entry only; the cpufreq maximum replaces
  // cpuinfo's MHz whenever it can be read.
  if (const auto& first = shared.FirstCpu) {
    d.Model = first->Model;
    double mhz = first->Mhz;
    if (auto max = cpufreqMaxMhz(host, first->Number)) mhz = *max;
    // A frequency of 0 or below leaves FrequencyMhz at its default.
    if (mhz > 0) d.FrequencyMhz = base::Round2(mhz);
  }

  if (shared.PhysicalCores) d.Cores = *shared.PhysicalCores;

  // The first /proc/stat reading serves both the logical-count fallback and the start
  // of the usage sample.
  const auto stat0 = host.ReadText("/proc/stat");
  int threads = shared.LogicalCpus;
  // A logical count of 0 from shared is treated as unknown, and the digit-suffixed cpu lines of
  // /proc/stat are counted instead.
  if (threads == 0 && stat0) threads = CountCpuLinesInStat(*stat0);
  d.Threads = threads;
  // When there is no physical count, each logical processor counts as one core.
  if (d.Cores == 0) d.Cores = d.Threads;

  // Total usage over one second, then per-processor usage over the following second;
  // the end of the first sample is the start of the second.
  std::optional<std::string> stat1;
  // If SleepFor returns false because the context ended, stat1 stays empty, and neither usage
  // figure is filled.
  if (ctx.SleepFor(1s)) stat1 = host.ReadText("/proc/stat");
  if (stat0 && stat1) {
    auto a = StatTotal(*stat0), b = StatTotal(*stat1);
    if (a && b) d.UsagePercent = base::Round2(BusyShare(*a, *b));
  }
  // The per-processor sample reuses stat1 as its start, so both samples together take two seconds,
  // not three.
  if (stat1 && ctx.SleepFor(1s)) {
    if (auto stat2 = host.ReadText("/proc/stat")) {
      auto a = StatPerCpu(*stat1), b = StatPerCpu(*stat2);
      if (a && b) {
        if (auto shares = PerCpuShares(*a, *b)) {
          std::vector<r::CoreUsage> cores;
          cores.reserve(shares->size());
          for (size_t i = 0; i < shares->size(); ++i) {
            // The core number is the line's position in /proc/stat, not the number in its "cpuN"
            // name.
            cores.push_back(r::CoreUsage{static_cast<int32_t>(i), base::Round2((*shares)[i])});
          }
          d.PerCoreUsage = std::move(cores);
        }
      }
    }
  }

  // The load averages are rounded to two decimals only here, not in ReadLoadavg.
  if (auto l = ReadLoadavg(host)) d.LoadAverage = MakeLoadAverage(l->One, l->Five, l->Fifteen);
  return d;
}

r::LoadAverage MakeLoadAverage(double one, double five, double fifteen) {
  return r::LoadAverage{base::Round2(one), base::Round2(five), base::Round2(fifteen)};
}

std::optional<LoadTriple> ParseLoadavg(std::string_view text) {
  const auto f = base::Fields(text);
  // Only the first three fields are read; the fields after them are ignored.
  if (f.size() < 3) return std::nullopt;
  double v[3];
  for (size_t i = 0; i < 3; ++i) {
    auto d = base::ParseDouble(f[i]);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    v[i] = *d;
  }
  return LoadTriple{v[0], v[1], v[2]};
}

std::optional<LoadTriple> ReadLoadavg(const base::HostFs& host) {
  // The file's text is tried first; sysinfo is only the fallback.
  if (auto text = host.ReadFile("/proc/loadavg"); text.ok()) {
    if (auto l = ParseLoadavg(*text)) return l;
  }
  // Under a fixture root the fallback is skipped, because sysinfo reports the running kernel
  // rather than the fixture.
  if (!host.IsRealHost()) return std::nullopt;
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // The kernel hands the loads out as fixed-point numbers with 16 fractional bits.
  constexpr double kScale = 65536.0;
  // For example, a load value of 98304 gives 98304 ÷ 65536 = 1.5.
  return LoadTriple{static_cast<double>(si.loads[0]) / kScale,
                    static_cast<double>(si.loads[1]) / kScale,
                    static_cast<double>(si.loads[2]) / kScale};
}

namespace {

// Splits a cpuinfo line at its first colon into trimmed key and value.
bool splitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first colon splits the line, so a value that holds colons stays whole.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = base::TrimSpace(line.substr(0, colon));
  value = base::TrimSpace(line.substr(colon + 1));
  return true;
}

struct ArmPart {
  uint64_t id;
  const char* name;
};

// Part numbers of cores designed by ARM Ltd (implementer 0x41), as ARM publishes them.
constexpr ArmPart kArmParts[] = {
    {0x810, "ARM810"},      {0x920, "ARM920"},      {0x922, "ARM922"},       {0x926, "ARM926"},
    {0x940, "ARM940"},      {0x946, "ARM946"},      {0x966, "ARM966"},       {0xa20, "ARM1020"},
    {0xa22, "ARM1022"},     {0xa26, "ARM1026"},     {0xb02, "ARM11 MPCore"}, {0xb36, "ARM1136"},
    {0xb56, "ARM1156"},     {0xb76, "ARM1176"},     {0xc05, "Cortex-A5"},    {0xc07, "Cortex-A7"},
    {0xc08, "Cortex-A8"},   {0xc09, "Cortex-A9"},   {0xc0d, "Cortex-A17"},   {0xc0e, "Cortex-A17"},
    {0xc0f, "Cortex-A15"},  {0xc14, "Cortex-R4"},   {0xc15, "Cortex-R5"},    {0xc17, "Cortex-R7"},
    {0xc18, "Cortex-R8"},   {0xc20, "Cortex-M0"},   {0xc21, "Cortex-M1"},    {0xc23, "Cortex-M3"},
    {0xc24, "Cortex-M4"},   {0xc27, "Cortex-M7"},   {0xc60, "Cortex-M0+"},   {0xd01, "Cortex-A32"},
    {0xd03, "Cortex-A53"},  {0xd04, "Cortex-A35"},  {0xd05, "Cortex-A55"},   {0xd07, "Cortex-A57"},
    {0xd08, "Cortex-A72"},  {0xd09, "Cortex-A73"},  {0xd0a, "Cortex-A75"},   {0xd0b, "Cortex-A76"},
    {0xd0c, "Neoverse-N1"}, {0xd0d, "Cortex-A77"},  {0xd40, "Neoverse-V1"},  {0xd41, "Cortex-A78"},
    {0xd44, "Cortex-X1"},   {0xd46, "Cortex-A510"}, {0xd47, "Cortex-A710"},  {0xd48, "Cortex-X2"},
    {0xd49, "Neoverse-N2"}, {0xd4b, "Cortex-A78C"}, {0xd4f, "Neoverse-V2"},
};

}  // namespace

std::string ArmPartName(std::string_view part) {
  std::string_view digits = part;
  // Only a value with a 0x or 0X prefix and at least one more character is looked up; "d03" gives
  // "Undefined" at once.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  } else {
    return "Undefined";
  }
  auto id = base::ParseU64(digits, 16);
  if (!id) return "Undefined";
  for (const auto& p : kArmParts) {
    // The table is searched in order, and the first matching id gives the name.
    if (p.id == *id) return p.name;
  }
  return "Undefined";
}

std::optional<std::vector<CpuInfoEntry>> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfoEntry> out;
  std::string globalName;  // older ARM kernels print one "Processor" line for the chip
  bool armImplementer = false;
  for (std::string_view line : base::Lines(text)) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // Letter case matters here: "Processor" holds the chip-wide name, while "processor" opens a
    // new block.
    if (key == "Processor") {
      globalName = std::string(value);
      continue;
    }
    if (key == "processor") {
      auto n = base::ParseI64(value);
      if (!n) return std::nullopt;
      CpuInfoEntry e;
      e.Number = *n;
      // The global name is only a starting model, so a later "model name", "cpu" or ARM part line
      // in the block replaces it.
      e.Model = globalName;
      out.push_back(std::move(e));
      // The implementer flag is reset for each block, so a part is named only when this block's
      // own implementer line came before it.
      armImplementer = false;
      continue;
    }
    // Lines before the first "processor" line have no block to go into and are dropped.
    if (out.empty()) continue;
    CpuInfoEntry& e = out.back();
    if (key == "model name" || key == "Model Name" || key == "cpu") {
      e.Model = std::string(value);
    } else if (key == "CPU implementer") {
      // For any other implementer the flag is false, and a later "CPU part" line leaves the model
      // text as it is.
      armImplementer = value == "0x41";
    } else if (key == "CPU part") {
      if (armImplementer) e.Model = ArmPartName(value);
    } else if (key == "cpu MHz" || key == "clock" || key == "cpu MHz dynamic") {
      std::string_view v = value;
      // For example, "clock : 1500.000000MHz" becomes "1500.000000", which parses to 1500.
      if (v.size() >= 3 && v.substr(v.size() - 3) == "MHz") v.remove_suffix(3);
      if (auto mhz = base::ParseDouble(base::TrimSpace(v)); mhz && std::isfinite(*mhz)) {
        e.Mhz = *mhz;
      }
    } else if (key == "physical id") {
      e.PhysicalId = std::string(value);
    } else if (key == "cpu cores") {
      // A "cpu cores" value that is not a number leaves CpuCores empty, and
      // CountPhysicalFromCpuinfo then skips the entry.
      if (auto c = base::ParseI64(value)) e.CpuCores = *c;
    }
  }
  return out;
}

int CountLogicalFromCpuinfo(std::string_view cpuinfo) {
  int n = 0;
  for (std::string_view line : base::Lines(cpuinfo)) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // Unlike ParseCpuInfo, this ignores letter case, so a "Processor" line with an integer value
    // also counts; one holding a chip name fails the integer check.
    if (base::EqualFold(key, "processor") && base::ParseI64(value)) ++n;
  }
  return n;
}

std::optional<std::vector<int64_t>> ParseCpuList(std::string_view text) {
  std::vector<int64_t> out;
  text = base::TrimSpace(text);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // A list that is blank after trimming gives an empty vector, not nullopt.
  if (text.empty()) return out;
  for (std::string_view part : base::Split(text, ',')) {
    const size_t dash = part.find('-');
    const auto lo = base::ParseU64(part.substr(0, dash));
    // A part without a dash is a single number, with lo equal to hi.
    const auto hi = dash == std::string_view::npos ? lo : base::ParseU64(part.substr(dash + 1));
    // The upper bound keeps every number within int32 range.
    if (!lo || !hi || *hi < *lo || *hi > INT32_MAX) return std::nullopt;
    // Each part must start above the last number already listed: "0-3,8" gives 0 1 2 3 8, while
    // "3,1" or "0-3,2" gives nullopt.
    if (!out.empty() && static_cast<int64_t>(*lo) <= out.back()) return std::nullopt;
    for (uint64_t cpu = *lo; cpu <= *hi; ++cpu) out.push_back(static_cast<int64_t>(cpu));
  }
  return out;
}

size_t SecondCpuinfoEntryAt(std::string_view text) {
  int seen = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // a line still being read
    std::string_view key, value;
    if (splitKeyValue(text.substr(start, nl - start), key, value) && key == "processor" &&
        ++seen == 2) {
      // The line's start is returned, so cutting the text there keeps the first block together
      // with its final newline.
      return start;
    }
    start = nl + 1;
  }
  return std::string_view::npos;
}

std::optional<std::string> ReadFirstCpuinfoEntry(const base::HostFs& host) {
  const base::UniqueFd fd(::open(host.Path("/proc/cpuinfo").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Less than one x86 entry (about 1.3 KiB with its flags): each read has the kernel write
  // one more entry at most.
  constexpr size_t kPiece = 1024;
  std::string text;
  char buf[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is tried again instead of failing.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file came before a second entry, so the whole text is the first entry.
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Checked after every piece, so reading stops as soon as a complete second "processor" line
    // has arrived; a partial last line waits for its newline.
    if (const size_t at = SecondCpuinfoEntryAt(text); at != std::string_view::npos) {
      text.resize(at);
      return text;
    }
  }
}

int CountPhysicalFromCpuinfo(const std::vector<CpuInfoEntry>& entries) {
  std::map<std::string, int64_t> coresById;
  for (const auto& e : entries) {
    // An entry missing either figure cannot say which package it is in or how many cores that
    // package has.
    if (e.PhysicalId.empty() || !e.CpuCores) continue;
    // emplace never overwrites, so the first value for an id stands; ids "0" and "1" with 4 cores
    // each give 8, however many threads list them.
    coresById.emplace(e.PhysicalId, *e.CpuCores);
  }
  int64_t sum = 0;
  for (const auto& [id, cores] : coresById) sum += cores;
  // The sum is clamped to the int range before it is narrowed.
  return static_cast<int>(std::clamp<int64_t>(sum, 0, INT32_MAX));
}

std::optional<int> PhysicalCoreCount(const base::HostFs& host,
                                     const std::optional<std::vector<CpuInfoEntry>>& cpuinfo) {
  const auto cpus = base::GlobNames(host, "/sys/devices/system/cpu", "cpu", true);
  // core_cpus_list replaced thread_siblings_list in Linux 5.x; both name the logical CPUs
  // sharing one core, so each distinct list is one physical core.
  for (const char* file : {"/topology/core_cpus_list", "/topology/thread_siblings_list"}) {
    std::set<std::string, std::less<>> distinct;
    for (const auto& cpu : cpus) {
      auto text = host.ReadFile(cpu + file);
      // A processor whose file cannot be read is left out of the count.
      if (!text.ok()) continue;
      auto t = base::TrimSpace(*text);
      // Lists are compared as trimmed text, so two threads that both list "0,4" count as one core.
      if (!t.empty()) distinct.emplace(t);
    }
    // The older file is tried only when the newer one gave no list at all.
    if (!distinct.empty()) return static_cast<int>(distinct.size());
  }
  if (!cpuinfo) return std::nullopt;
  return CountPhysicalFromCpuinfo(*cpuinfo);
}

}  // namespace tarnwick::collector
