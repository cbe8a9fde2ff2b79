// Host identity: names, kernel, distribution, virtualization, uptime, time zone.
#include "collector/probes/system.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/strings.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::collector {

namespace {

// Returns the text up to the first newline, or all of it when there is none, with surrounding
// whitespace trimmed; "  7.9 \nx" gives "7.9".
std::string firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? text : text.substr(0, nl)));
}

// A plain substring search, so a needle also matches inside longer words: "kvm" matches a
// "kvm_intel" line in /proc/modules.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view unquote(std::string_view v) {
  // Strips one pair of double quotes only when the value both starts and ends with one; a lone '"'
  // (size 1) or single quotes stay as they are.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// "CentOS Linux release 7.9.2009 (Core)" → "7.9.2009"; the form of Red Hat's family,
// Gentoo and NeoKylin release files.
std::string redhatishVersion(std::string_view text) {
  // Works on a lower-cased copy, so "Rawhide" and "Release" match in any case, and the version
  // returned is lower-case too.
  const std::string c = base::ToLower(text);
  if (c.find("rawhide") != std::string::npos) return "rawhide";
  const size_t at = c.find("release ");
  if (at == std::string::npos) return "";
  // 8 is the length of "release ", so i points at the first character after it.
  size_t i = at + 8;
  if (i >= c.size()) return "";
  const auto isWord = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  // The first character may be a letter, digit or underscore, but later ones only digits and dots:
  // "release 7.9.2009 (Core)" gives "7.9.2009", while "release beta2" stops after "b".
  if (!isWord(c[i])) return "";
  size_t j = i + 1;
  while (j < c.size() && ((c[j] >= '0' && c[j] <= '9') || c[j] == '.')) ++j;
  return c.substr(i, j - i);
}

// "Red Hat Enterprise Linux release 9.3 (Plow)" → "redhat"; otherwise the first word.
std::string redhatishPlatform(std::string_view text) {
  const std::string c = base::ToLower(firstLine(text));
  // Only the first line counts; "red hat" anywhere in it wins, else its first whitespace field:
  // "centos linux release 7" gives "centos".
  if (c.find("red hat") != std::string::npos) return "redhat";
  const auto f = base::Fields(c);
  return f.empty() ? "" : std::string(f[0]);
}

}  // namespace

// Trims each line and skips blanks, '#' comments and lines without '='. Key and value are trimmed,
// then the value is unquoted. A repeated key keeps its last value: `NAME = "Ubuntu"` maps NAME to
// Ubuntu.
std::map<std::string, std::string, std::less<>> ParseKeyValues(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : base::Lines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.insert_or_assign(std::string(base::TrimSpace(line.substr(0, eq))),
                         std::string(unquote(base::TrimSpace(line.substr(eq + 1)))));
  }
  return out;
}

Platform DetectPlatform(const base::HostFs& host) {
  std::map<std::string, std::string, std::less<>> lsb;
  if (auto t = host.ReadText("/etc/lsb-release")) lsb = ParseKeyValues(*t);
  // Checked with contains first, so a missing key yields "".
  const std::string lsbId = lsb.contains("DISTRIB_ID") ? lsb["DISTRIB_ID"] : "";
  const std::string lsbRelease = lsb.contains("DISTRIB_RELEASE") ? lsb["DISTRIB_RELEASE"] : "";
  const auto contents = [&](std::string_view path) { return host.ReadText(path).value_or(""); };

  Platform p;
  // Files are tested in this fixed order and the first one present decides. A host with both
  // /etc/oracle-release and /etc/redhat-release reports "oracle". When nothing matches, p stays
  // default-constructed.
  if (host.Exists("/etc/oracle-release")) {
    p = {"oracle", redhatishVersion(contents("/etc/oracle-release"))};
  } else if (host.Exists("/etc/enterprise-release")) {
    p = {"oracle", redhatishVersion(contents("/etc/enterprise-release"))};
  } else if (host.Exists("/etc/slackware-version")) {
    std::string v = base::ToLower(firstLine(contents("/etc/slackware-version")));
    // 10 is the length of "slackware ": "Slackware 15.0" becomes "15.0".
    if (v.starts_with("slackware ")) v.erase(0, 10);
    p = {"slackware", v};
  } else if (host.Exists("/etc/debian_version")) {
    // Ubuntu, Mint and their kin ship /etc/debian_version too; their own name and release
    // are in lsb-release.
    if (!lsbId.empty() && !base::EqualFold(lsbId, "debian")) {
      p = {base::ToLower(lsbId), lsbRelease};
    } else {
      p.ID = host.Exists("/usr/bin/raspi-config") ? "raspbian" : "debian";
      p.Version = firstLine(contents("/etc/debian_version"));
    }
  } else if (host.Exists("/etc/neokylin-release")) {
    p = {"neokylin", redhatishVersion(contents("/etc/neokylin-release"))};
  } else if (host.Exists("/etc/redhat-release")) {
    const std::string c = contents("/etc/redhat-release");
    p = {redhatishPlatform(c), redhatishVersion(c)};
  } else if (host.Exists("/etc/system-release")) {
    const std::string c = contents("/etc/system-release");
    p = {redhatishPlatform(c), redhatishVersion(c)};
  } else if (host.Exists("/etc/gentoo-release")) {
    p = {"gentoo", redhatishVersion(contents("/etc/gentoo-release"))};
  } else if (host.Exists("/etc/SuSE-release")) {
    const std::string c = contents("/etc/SuSE-release");
    p.ID = base::ToLower(c).find("opensuse") != std::string::npos ? "opensuse" : "suse";
    std::string version, patch;
    for (std::string_view line : base::Lines(c)) {
      const auto f = base::Fields(line);
      // Only lines that split into exactly three fields such as "VERSION = 12" are read;
      // "VERSION=12" is one field and ignored. VERSION 12 with PATCHLEVEL 3 gives "12.3".
      if (f.size() == 3 && f[1] == "=" && f[0] == "VERSION") version = std::string(f[2]);
      if (f.size() == 3 && f[1] == "=" && f[0] == "PATCHLEVEL") patch = std::string(f[2]);
    }
    p.Version = patch.empty() ? version : version + "." + patch;
  } else if (host.Exists("/etc/arch-release")) {
    // Arch's release file carries no version, so it comes from lsb-release and may be "".
    p = {"arch", lsbRelease};
  } else if (host.Exists("/etc/alpine-release")) {
    p = {"alpine", firstLine(contents("/etc/alpine-release"))};
  } else if (auto os = host.ReadText("/etc/os-release")) {
    auto kv = ParseKeyValues(*os);
    p.ID = kv["ID"];
    p.Version = kv["VERSION_ID"];
    if (p.ID == "amzn") p.ID = "amazon";
  } else if (!lsbId.empty()) {
    p = {base::ToLower(lsbId), lsbRelease};
  }
  return p;
}

// Checks run in sequence and each set() replaces both fields, so the last matching check wins. A
// kvm module plus a QEMU cpuinfo gives kvm guest, and /.dockerenv overrides everything before it.
Virtualization DetectVirtualization(const base::HostFs& host, std::string_view cpuinfo) {
  Virtualization v;
  const auto set = [&v](const char* system, const char* role) {
    v.System = system;
    v.Role = role;
  };
  if (host.Exists("/proc/xen")) {
    set("xen", "guest");
    // Only the control domain (dom0) has "control_d" among its capabilities.
    if (auto caps = host.ReadText("/proc/xen/capabilities");
        caps && caps->find("control_d") != std::string::npos) {
      v.Role = "host";
    }
  }
  if (auto mods = host.ReadText("/proc/modules")) {
    // Only the first module match in this order counts; a host with both kvm and vboxdrv loaded
    // reports kvm.
    if (containsAny(*mods, {"kvm"})) {
      set("kvm", "host");
    } else if (containsAny(*mods, {"hv_util"})) {
      set("hyperv", "guest");
    } else if (containsAny(*mods, {"vboxdrv"})) {
      set("vbox", "host");
    } else if (containsAny(*mods, {"vboxguest"})) {
      set("vbox", "guest");
    } else if (containsAny(*mods, {"vmware"})) {
      set("vmware", "guest");
    }
  }
  if (containsAny(cpuinfo,
                  {"QEMU Virtual CPU", "Common KVM processor", "Common 32-bit KVM processor"})) {
    set("kvm", "guest");
  }
  if (auto pci = host.ReadText("/proc/bus/pci/devices");
      pci && pci->find("virtio-pci") != std::string::npos) {
    // Only the role changes; the system found so far is kept.
    v.Role = "guest";
  }
  // OpenVZ: /proc/vz exists on the host and in containers, /proc/bc only on the host.
  if (host.Exists("/proc/bc")) {
    set("openvz", "host");
  } else if (host.Exists("/proc/vz")) {
    set("openvz", "guest");
  }
  if (auto st = host.ReadText("/proc/self/status");
      st && containsAny(*st, {"s_context:", "VxID:"})) {
    // Keeps the role, so a vserver reports whatever role an earlier check set.
    v.System = "linux-vserver";
  }
  if (auto env = host.ReadText("/proc/1/environ");
      env && env->find("container=lxc") != std::string::npos) {
    set("lxc", "guest");
  }
  if (auto cg = host.ReadText("/proc/self/cgroup")) {
    if (containsAny(*cg, {"lxc"})) {
      set("lxc", "guest");
    } else if (containsAny(*cg, {"docker"})) {
      set("docker", "guest");
    } else if (containsAny(*cg, {"machine-rkt"})) {
      set("rkt", "guest");
    }
  }
  if (auto os = host.ReadText("/etc/os-release")) {
    auto kv = ParseKeyValues(*os);
    if (kv["ID"] == "coreos") set("rkt", "host");
  }
  if (host.Exists("/.dockerenv")) set("docker", "guest");
  return v;
}

// Returns the parse of the first "btime" line as it stands; a bad number there gives that result
// rather than a later line's.
std::optional<int64_t> ParseBtime(std::string_view stat) {
  for (std::string_view line : base::Lines(stat)) {
    const auto f = base::Fields(line);
    if (f.size() >= 2 && f[0] == "btime") return base::ParseI64(f[1]);
  }
  return std::nullopt;
}

HostFacts ReadHostFacts(const base::HostFs& host, std::string_view cpuinfo) {
  return HostFacts{DetectPlatform(host), DetectVirtualization(host, cpuinfo)};
}

// StatMissing is set only for ENOENT. Any other read error leaves both Btime and StatMissing
// unset, and HostInfo then yields no boot time for a non-container host.
BootReading ReadBootTime(const base::HostFs& host) {
  BootReading b;
  auto stat = host.ReadFile("/proc/stat");
  if (stat.ok()) {
    b.Btime = ParseBtime(*stat);
  } else {
    b.StatMissing = stat.error().code == ENOENT;
  }
  return b;
}

// Gives nullopt when uname, the hostname fallback, the uptime or the boot time cannot be had;
// CollectSystem then still fills the other fields.
std::optional<r::SystemData> HostInfo(const base::HostFs& host, const HostFacts& facts,
                                      const BootReading& bootReading, std::time_t now) {
  r::SystemData d;
  auto u = ReadUname(host);
  if (!u) return std::nullopt;
  d.Hostname = u->Nodename;
  // uname's node name holds at most 64 bytes; a longer name is only complete in /proc.
  if (d.Hostname.empty() || d.Hostname.size() >= 64) {
    auto text = host.ReadFile("/proc/sys/kernel/hostname");
    if (!text.ok()) return std::nullopt;
    d.Hostname = std::move(*text);
    // Only one trailing newline is dropped.
    if (!d.Hostname.empty() && d.Hostname.back() == '\n') d.Hostname.pop_back();
  }
  d.Kernel = u->Release;
  d.Architecture = u->Machine;

  d.OS = facts.Distribution.ID;
  d.OSVersion = facts.Distribution.Version;

  const Virtualization& v = facts.Virt;
  // The system name when known, else the role alone; a host seen only through virtio-pci reports
  // "guest".
  d.Virtualization = v.System.empty() ? v.Role : v.System;

  auto uptime = UptimeSeconds(host);
  if (!uptime) return std::nullopt;
  d.UptimeSeconds = *uptime;

  std::optional<int64_t> boot;
  if (v.System == "lxc" || v.System == "docker") {
    // A container's /proc/stat shows the host's boot, not the container's start.
    auto text = host.ReadFile("/proc/uptime");
    if (!text.ok()) return std::nullopt;
    const auto f = base::Fields(*text);
    auto up = f.empty() ? std::nullopt : base::ParseDouble(f[0]);
    if (!up || !std::isfinite(*up) || *up < 0) return std::nullopt;
    // The uptime is truncated: now 1000000 and "3600.5" give 996400.
    boot = static_cast<int64_t>(now) - static_cast<int64_t>(*up);
  } else if (bootReading.Btime) {
    boot = bootReading.Btime;
  } else if (bootReading.StatMissing) {
    // Without /proc/stat, the boot is derived from the uptime read above; other /proc/stat
    // failures leave boot empty.
    boot = static_cast<int64_t>(now) - static_cast<int64_t>(*uptime);
  }
  if (!boot) return std::nullopt;
  d.BootTime = std::chrono::system_clock::from_time_t(*boot);
  return d;
}

r::SystemData CollectSystem(const base::Context&, const base::HostFs& host,
                            const SharedReadings& shared) {
  r::SystemData d;
  if (auto info = HostInfo(host, shared.Facts, shared.Boot, std::time(nullptr))) {
    d = std::move(*info);
  }

  d.Timezone = LocalTimezone();

  if (shared.PhysicalCores) d.CPUCores = *shared.PhysicalCores;
  if (auto total = shared.MemTotal()) d.TotalMemoryBytes = *total;
  d.TemperatureCelsius = shared.Temperature;
  return d;
}

namespace {

// Where zone names are looked up, in order, as the C library and most runtimes do.
constexpr std::string_view kZoneDirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                          "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};

bool isZoneFile(const base::HostFs& host, const std::string& path) {
  auto text = host.ReadFile(path);
  // A TZif file starts with that magic and is at least 44 bytes, the fixed header length of the
  // format; anything shorter or different is not a zone.
  return text.ok() && text->size() >= 44 && text->compare(0, 4, "TZif") == 0;
}

}  // namespace

std::string ZoneNameFromTZ(std::optional<std::string_view> tz, const base::HostFs& host) {
  // TZ unset means the system zone: "Local" when /etc/localtime is a valid zone file, else UTC.
  if (!tz) return isZoneFile(host, "/etc/localtime") ? "Local" : "UTC";
  std::string_view name = *tz;
  // A leading ':' is dropped, so ":Europe/Paris" and "Europe/Paris" resolve alike.
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return "UTC";
  if (name.front() == '/') {
    if (!isZoneFile(host, std::string(name))) return "UTC";
    return name == "/etc/localtime" ? "Local" : std::string(name);
  }
  // A relative name is returned as given once any directory holds a valid zone file for it; a name
  // found nowhere, POSIX rule strings included, falls back to "UTC".
  for (std::string_view dir : kZoneDirs) {
    std::string path(dir);
    path += name;
    if (isZoneFile(host, path)) return std::string(name);
  }
  return "UTC";
}

std::string LocalZoneAbbreviation(std::time_t t) {
  static std::once_flag once;
  // tzset runs once for all threads; localtime_r is not required to load TZ itself.
  std::call_once(once, [] { ::tzset(); });
  std::tm tm{};
  // tm_zone is the abbreviation in effect at t, e.g. "CET" in winter and "CEST" in summer.
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return "UTC";
  return tm.tm_zone;
}

std::string LocalTimezone() {
  // The zone is the process's own and fixed at start, so it is decided once.
  static const std::string name = [] {
    const char* tz = std::getenv("TZ");
    return ZoneNameFromTZ(tz ? std::optional<std::string_view>(tz) : std::nullopt, base::HostFs());
  }();
  // "Local" defers to the abbreviation at the current time, so this call's result can change
  // across a daylight-saving switch.
  if (!name.empty() && name != "Local") return name;
  return LocalZoneAbbreviation(std::time(nullptr));
}

namespace {

std::optional<std::string> readLineFile(const base::HostFs& host, std::string_view path) {
  auto text = host.ReadFile(path);
  if (!text.ok()) return std::nullopt;
  std::string s = std::move(*text);
  // Only one trailing newline is removed; other whitespace is kept.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::optional<UnameInfo> ReadUname(const base::HostFs& host) {
  // The real host asks the kernel directly. Under another root the three /proc/sys/kernel files
  // stand in, and all three must be readable.
  if (host.IsRealHost()) {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return UnameInfo{u.nodename, u.release, u.machine};
  }
  auto node = readLineFile(host, "/proc/sys/kernel/hostname");
  auto release = readLineFile(host, "/proc/sys/kernel/osrelease");
  auto machine = readLineFile(host, "/proc/sys/kernel/arch");
  if (!node || !release || !machine) return std::nullopt;
  return UnameInfo{*node, *release, *machine};
}

std::optional<uint64_t> UptimeSeconds(const base::HostFs& host) {
  if (host.IsRealHost()) {
    struct sysinfo si {};
    // A negative uptime from sysinfo is treated as a failure, not wrapped to a huge unsigned
    // value.
    if (::sysinfo(&si) != 0 || si.uptime < 0) return std::nullopt;
    return static_cast<uint64_t>(si.uptime);
  }
  auto text = host.ReadFile("/proc/uptime");
  if (!text.ok()) return std::nullopt;
  const auto f = base::Fields(*text);
  if (f.empty()) return std::nullopt;
  auto v = base::ParseDouble(f[0]);
  // The 1.8e19 bound keeps the cast within uint64_t range; "12345.67 ..." gives 12345.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= 1.8e19) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace tarnwick::collector
