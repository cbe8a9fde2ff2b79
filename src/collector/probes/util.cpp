/*
 * Implements the helpers declared in util.hpp. Load averages come from /proc/loadavg, with
 * sysinfo(2) as a fallback on the real host only. ParseCpuInfo turns cpuinfo text into processor
 * blocks, and PhysicalCoreCount uses those blocks only when the sysfs topology files yield
 * nothing. The zone name is decided by checking for TZif files through the HostFs and is cached in
 * a function-local static; LocalZoneAbbreviation calls tzset once per process. uname, uptime, swap
 * and statfs come from system calls, with uname and uptime read from fixture files when the HostFs
 * is not the real host.
 */
#include "collector/probes/util.hpp"

#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/round.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

using base::HostFs;

r::LoadAverage loadAverage(double one, double five, double fifteen) {
  return r::LoadAverage{base::Round2(one), base::Round2(five), base::Round2(fifteen)};
}

// Fields past the third are ignored, so "0.52 0.40 0.33 1/234 5678" gives {0.52, 0.40, 0.33}; a
// non-finite value in any of the three rejects the whole line.
std::optional<LoadTriple> ParseLoadavg(std::string_view text) {
  const auto f = base::Fields(text);
  if (f.size() < 3) return std::nullopt;
  double v[3];
  for (size_t i = 0; i < 3; ++i) {
    auto d = base::ParseDouble(f[i]);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    v[i] = *d;
  }
  return LoadTriple{v[0], v[1], v[2]};
}

std::optional<LoadTriple> ReadLoadavg(const HostFs& host) {
  if (auto text = host.ReadFile("/proc/loadavg"); text.ok()) {
    if (auto l = ParseLoadavg(*text)) return l;
  }
  // sysinfo(2) reports the running kernel, so it cannot stand in for a fixture tree.
  if (!host.IsRealHost()) return std::nullopt;
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // The kernel hands the loads out as fixed-point numbers with 16 fractional bits.
  constexpr double kScale = 65536.0;
  // For example, loads[0] = 98304 gives 98304 / 65536 = 1.5.
  return LoadTriple{static_cast<double>(si.loads[0]) / kScale,
                    static_cast<double>(si.loads[1]) / kScale,
                    static_cast<double>(si.loads[2]) / kScale};
}

namespace {

// Splits a cpuinfo line at its first colon into trimmed key and value.
bool splitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first colon splits, so a value that itself contains colons keeps them.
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

// A "0x" or "0X" prefix with at least one digit after it is required. "0xd03" parses to 0xd03 and
// gives "Cortex-A53", while "d03", "0x" or an unlisted part gives "Undefined".
std::string ArmPartName(std::string_view part) {
  std::string_view digits = part;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  } else {
    return "Undefined";
  }
  auto id = base::ParseU64(digits, 16);
  if (!id) return "Undefined";
  for (const auto& p : kArmParts) {
    if (p.id == *id) return p.name;
  }
  return "Undefined";
}

std::optional<std::vector<CpuInfoEntry>> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfoEntry> out;
  std::string globalName;  // older ARM kernels print one "Processor" line for the chip
  // Reset on every "processor" line, so one block's implementer never applies to the next block's
  // "CPU part".
  bool armImplementer = false;
  for (std::string_view line : base::Lines(text)) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // The capitalised key is matched case-sensitively, apart from "processor". It sets the model
    // that blocks opened after it start with.
    if (key == "Processor") {
      globalName = std::string(value);
      continue;
    }
    if (key == "processor") {
      auto n = base::ParseI64(value);
      // A single non-integer processor number fails the whole parse, not just that block.
      if (!n) return std::nullopt;
      CpuInfoEntry e;
      e.Number = *n;
      e.Model = globalName;
      out.push_back(std::move(e));
      armImplementer = false;
      continue;
    }
    // Per-CPU lines that appear before the first "processor" line have no block to go into and are
    // dropped.
    if (out.empty()) continue;
    CpuInfoEntry& e = out.back();
    if (key == "model name" || key == "Model Name" || key == "cpu") {
      e.Model = std::string(value);
    } else if (key == "CPU implementer") {
      armImplementer = value == "0x41";
    } else if (key == "CPU part") {
      // Takes effect only when the implementer line came earlier in the block. A later "model
      // name" or "cpu" line still overwrites the result.
      if (armImplementer) e.Model = ArmPartName(value);
    } else if (key == "cpu MHz" || key == "clock" || key == "cpu MHz dynamic") {
      std::string_view v = value;
      // For example, "clock : 1200.000000MHz" becomes "1200.000000", which gives 1200.
      if (v.size() >= 3 && v.substr(v.size() - 3) == "MHz") v.remove_suffix(3);
      if (auto mhz = base::ParseDouble(base::TrimSpace(v)); mhz && std::isfinite(*mhz)) {
        e.Mhz = *mhz;
      }
    } else if (key == "physical id") {
      e.PhysicalId = std::string(value);
    } else if (key == "cpu cores") {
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
    // Unlike ParseCpuInfo, the key is matched in any letter case. An ARM chip line such as
    // "Processor : ARMv7 rev 4" is still not counted, because its value is not an integer.
    if (base::EqualFold(key, "processor") && base::ParseI64(value)) ++n;
  }
  return n;
}

int CountPhysicalFromCpuinfo(const std::vector<CpuInfoEntry>& entries) {
  std::map<std::string, int64_t> coresById;
  for (const auto& e : entries) {
    // emplace keeps the first value seen per id. Eight blocks spread over physical ids "0" and
    // "1", each with "cpu cores : 4", sum to 8.
    if (e.PhysicalId.empty() || !e.CpuCores) continue;
    coresById.emplace(e.PhysicalId, *e.CpuCores);
  }
  int64_t sum = 0;
  for (const auto& [id, cores] : coresById) sum += cores;
  // A negative "cpu cores" could push the sum below zero; the clamp keeps the result within
  // 0..INT32_MAX.
  return static_cast<int>(std::clamp<int64_t>(sum, 0, INT32_MAX));
}

std::vector<std::string> GlobNames(const HostFs& host, std::string_view dir,
                                   std::string_view prefix, bool digitNext) {
  std::vector<std::string> out;
  auto names = host.ListDir(dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    if (!std::string_view(n).starts_with(prefix)) continue;
    // With digitNext set, "cpu0" and "cpu12" are kept, while "cpufreq", "cpuidle" and a bare "cpu"
    // are skipped.
    if (digitNext &&
        (n.size() == prefix.size() || n[prefix.size()] < '0' || n[prefix.size()] > '9')) {
      continue;
    }
    std::string p(dir);
    p += '/';
    p += n;
    out.push_back(std::move(p));
  }
  // The sort is by bytes, so "cpu10" sorts before "cpu2".
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> PhysicalCoreCount(const HostFs& host,
                                     const std::optional<std::vector<CpuInfoEntry>>& cpuinfo) {
  const auto cpus = GlobNames(host, "/sys/devices/system/cpu", "cpu", true);
  // core_cpus_list replaced thread_siblings_list in Linux 5.x; both name the logical CPUs
  // sharing one core, so each distinct list is one physical core.
  for (const char* file : {"/topology/core_cpus_list", "/topology/thread_siblings_list"}) {
    std::set<std::string, std::less<>> distinct;
    for (const auto& cpu : cpus) {
      auto text = host.ReadFile(cpu + file);
      if (!text.ok()) continue;
      auto t = base::TrimSpace(*text);
      if (!t.empty()) distinct.emplace(t);
    }
    // An empty set falls through to the older file, and then to cpuinfo.
    if (!distinct.empty()) return static_cast<int>(distinct.size());
  }
  if (!cpuinfo) return std::nullopt;
  return CountPhysicalFromCpuinfo(*cpuinfo);
}

namespace {

// Where zone names are looked up, in order, as the C library and most runtimes do.
constexpr std::string_view kZoneDirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                          "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};

bool isZoneFile(const HostFs& host, const std::string& path) {
  auto text = host.ReadFile(path);
  // An unreadable path, a file shorter than 44 bytes or one without the "TZif" magic all count as
  // not loadable.
  return text.ok() && text->size() >= 44 && text->compare(0, 4, "TZif") == 0;
}

}  // namespace

std::string ZoneNameFromTZ(std::optional<std::string_view> tz, const HostFs& host) {
  // With TZ unset, only /etc/localtime is consulted.
  if (!tz) return isZoneFile(host, "/etc/localtime") ? "Local" : "UTC";
  std::string_view name = *tz;
  // The colon is stripped before the checks below, so ":UTC" gives "UTC" and ":Europe/Berlin" is
  // looked up like "Europe/Berlin".
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return "UTC";
  // An absolute path is checked only at itself, never under the zone directories.
  if (name.front() == '/') {
    if (!isZoneFile(host, std::string(name))) return "UTC";
    return name == "/etc/localtime" ? "Local" : std::string(name);
  }
  // The first directory holding a TZif file under that name wins, and the name is returned as
  // given rather than as the found path.
  for (std::string_view dir : kZoneDirs) {
    std::string path(dir);
    path += name;
    if (isZoneFile(host, path)) return std::string(name);
  }
  return "UTC";
}

std::string LocalZoneAbbreviation(std::time_t t) {
  static std::once_flag once;
  // localtime_r need not read TZ itself, so tzset runs once before the first conversion.
  std::call_once(once, [] { ::tzset(); });
  std::tm tm{};
  // A failed conversion, or a zone with no abbreviation, yields "UTC".
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return "UTC";
  return tm.tm_zone;
}

std::string localTimezone() {
  // The zone is the process's own and fixed at start, so it is decided once.
  static const std::string name = [] {
    const char* tz = std::getenv("TZ");
    return ZoneNameFromTZ(tz ? std::optional<std::string_view>(tz) : std::nullopt, HostFs());
  }();
  // For "Local" the abbreviation is computed on every call, so a daylight-saving switch shows up,
  // for example CET becoming CEST.
  if (!name.empty() && name != "Local") return name;
  return LocalZoneAbbreviation(std::time(nullptr));
}

namespace {

std::optional<std::string> readLineFile(const HostFs& host, std::string_view path) {
  auto text = host.ReadFile(path);
  if (!text.ok()) return std::nullopt;
  std::string s = std::move(*text);
  // Only one trailing line feed is removed: "host\n" gives "host", but "host\n\n" keeps one.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::optional<UnameInfo> ReadUname(const HostFs& host) {
  if (host.IsRealHost()) {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return UnameInfo{u.nodename, u.release, u.machine};
  }
  auto node = readLineFile(host, "/proc/sys/kernel/hostname");
  auto release = readLineFile(host, "/proc/sys/kernel/osrelease");
  auto machine = readLineFile(host, "/proc/sys/kernel/arch");
  // One unreadable file fails the whole result rather than leaving a single field empty.
  if (!node || !release || !machine) return std::nullopt;
  return UnameInfo{*node, *release, *machine};
}

std::optional<uint64_t> UptimeSeconds(const HostFs& host) {
  if (host.IsRealHost()) {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0 || si.uptime < 0) return std::nullopt;
    return static_cast<uint64_t>(si.uptime);
  }
  auto text = host.ReadFile("/proc/uptime");
  if (!text.ok()) return std::nullopt;
  const auto f = base::Fields(*text);
  if (f.empty()) return std::nullopt;
  auto v = base::ParseDouble(f[0]);
  // The upper bound keeps the value below 2^64 so the cast stays in range. The cast truncates, so
  // "12345.67 4321.00" gives 12345.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= 1.8e19) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<SwapFigures> SysinfoSwap() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // A unit of 0 is treated as 1. For example, totalswap 524288 with unit 4096 gives 2147483648
  // bytes.
  const uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
  return SwapFigures{static_cast<uint64_t>(si.totalswap) * unit,
                     static_cast<uint64_t>(si.freeswap) * unit};
}

std::optional<StatfsFigures> StatFs(const HostFs& host, const std::string& path) {
  struct statfs st {};
  // host.Path gives the path actually passed to statfs, prefixed under a fixture root.
  if (::statfs(host.Path(path).c_str(), &st) != 0) return std::nullopt;
  StatfsFigures f;
  // f_bsize is signed; a negative value is stored as 0 rather than wrapping to a huge unsigned
  // number.
  f.Bsize = st.f_bsize < 0 ? 0 : static_cast<uint64_t>(st.f_bsize);
  f.Blocks = st.f_blocks;
  f.Bfree = st.f_bfree;
  f.Bavail = st.f_bavail;
  f.Files = st.f_files;
  f.Ffree = st.f_ffree;
  return f;
}

}  // namespace tarnwick::collector
