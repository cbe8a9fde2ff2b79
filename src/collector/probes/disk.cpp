// Mounted file systems and disk I/O counters.
#include "collector/probes/disk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/round.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::collector {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Lexically cleans an absolute path: "." and empty components dropped, ".." climbs.
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view p : base::Split(path, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." at the root stays at the root, so "/../dev" becomes "/dev".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  // When no components are left (as for "/"), the result is "/".
  return out.empty() ? "/" : out;
}

bool isMajorMinor(std::string_view s) {
  // For example, "179:2" passes, but "179" or "a:2" does not.
  const auto parts = base::Split(s, ':');
  return parts.size() == 2 && base::ParseU64(parts[0]) && base::ParseU64(parts[1]);
}

// The device name a client knows for a mount's source. Device-mapper volumes are shown
// as the dm-N node their /dev/mapper link points at; "/dev/root" is the kernel's alias
// for the boot device (root=/dev/mmcblk0p2), whose real name sysfs gives by number.
std::string resolveDevice(const base::HostFs& host, const MountEntry& m) {
  constexpr std::string_view kMapper = "/dev/mapper/";
  // A link is followed one step: "/dev/mapper/vg-root" → "../dm-0" becomes "/dev/mapper/../dm-0",
  // which is cleaned to "/dev/dm-0".
  if (m.Device.starts_with(kMapper)) {
    auto target = host.ReadLink(m.Device);
    // A link that cannot be read, or an empty one, keeps the name from the table.
    if (!target.ok() || target->empty()) return m.Device;
    if (target->front() == '/') return cleanAbsolute(*target);
    return cleanAbsolute(std::string("/dev/mapper/") + *target);
  }
  // The number is checked first, so the sysfs path can only be built from a plain major:minor
  // pair.
  if (m.Device == "/dev/root" && isMajorMinor(m.MajorMinor)) {
    auto target = host.ReadLink("/sys/dev/block/" + m.MajorMinor);
    if (!target.ok()) return m.Device;
    std::string_view t = *target;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    const size_t slash = t.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
    // A last component that cannot name a device keeps "/dev/root".
    if (name.empty() || name == "." || name == "..") return m.Device;
    return "/dev/" + std::string(name);
  }
  return m.Device;
}

}  // namespace

std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs the backslash plus three more characters: "\040" at index 0 of a four-character text
    // passes, since 3 < 4.
    if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) &&
        isOctal(s[i + 3])) {
      // For example, "\040" is 0 × 64 + 4 × 8 + 0 = 32, a blank.
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // Three octal digits can reach 0777 = 511; a value above one byte is not decoded, and the
      // backslash is copied as is.
      if (v <= 0xff) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::vector<MountEntry>> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  constexpr std::string_view kSep = " - ";
  for (std::string_view line : base::Lines(text)) {
    // Blank lines are skipped rather than failing the parse.
    if (base::TrimSpace(line).empty()) continue;
    const size_t sep = line.find(kSep);
    // The number of optional fields before the marker varies, so only " - " locates the type and
    // source; a second marker would leave the split unclear, so the parse fails.
    if (sep == std::string_view::npos ||
        line.find(kSep, sep + kSep.size()) != std::string_view::npos) {
      return std::nullopt;
    }
    const auto before = base::Fields(line.substr(0, sep));
    const auto after = base::Fields(line.substr(sep + kSep.size()));
    // Five fields before the marker are needed to reach the mount point, and two after it for the
    // type and source.
    if (before.size() < 5 || after.size() < 2) return std::nullopt;
    MountEntry m;
    m.MajorMinor = std::string(before[2]);
    m.MountPoint = UnescapeMountField(before[4]);
    m.Fstype = std::string(after[0]);
    m.Device = std::string(after[1]);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<MountEntry>> ParseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : base::Lines(text)) {
    const auto f = base::Fields(line);
    if (f.empty()) continue;
    if (f.size() < 3) return std::nullopt;
    // /proc/mounts has no major:minor, so that field stays empty, and resolveDevice leaves
    // "/dev/root" as it is.
    out.push_back(MountEntry{std::string(f[0]), UnescapeMountField(f[1]), std::string(f[2]), ""});
  }
  return out;
}

std::set<std::string, std::less<>> ParsePhysicalFilesystems(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (std::string_view line : base::Lines(text)) {
    const auto f = base::Fields(line);
    // A line such as "nodev\tproc" has two fields and is left out; a physical type is a line that
    // holds only its name.
    if (f.size() == 1) out.emplace(f[0]);
  }
  // Added even when /proc/filesystems does not list it.
  out.emplace("zfs");
  return out;
}

std::vector<MountEntry> FilterPhysical(const std::vector<MountEntry>& mounts,
                                       const std::set<std::string, std::less<>>& physical) {
  std::vector<MountEntry> out;
  for (const auto& m : mounts) {
    // A mount whose source is "none" is dropped even when its type is physical.
    if (m.Device == "none" || !physical.contains(m.Fstype)) continue;
    out.push_back(m);
  }
  return out;
}

std::optional<r::DiskInfo> BuildDiskInfo(const MountEntry& m, const StatfsFigures& s) {
  // A block size or block count of 0 gives a total of 0, and no record.
  const uint64_t total = s.Blocks * s.Bsize;
  if (total == 0) return std::nullopt;
  r::DiskInfo d;
  d.Device = m.Device;
  d.MountPoint = m.MountPoint;
  d.Filesystem = m.Fstype;
  d.TotalBytes = total;
  // Guarded so that more free blocks than total gives 0 used rather than a wrapped value.
  d.UsedBytes = (s.Blocks > s.Bfree ? s.Blocks - s.Bfree : 0) * s.Bsize;
  d.FreeBytes = s.Bavail * s.Bsize;
  // Root-reserved blocks are in neither part: blocks 1000, bfree 300 and bavail 250 give a share
  // of 700 out of 950, about 73.7 percent.
  d.UsagePercent = base::Percent2(d.UsedBytes, d.UsedBytes + d.FreeBytes);
  if (s.Files != 0) {
    d.InodesTotal = s.Files;
    d.InodesFree = s.Ffree;
    // If there are more free inodes than total, the used figures keep their defaults, while total
    // and free are still set.
    if (s.Files >= s.Ffree) {
      d.InodesUsed = s.Files - s.Ffree;
      d.InodesUsagePercent = base::Percent2(d.InodesUsed, s.Files);
    }
  }
  return d;
}

std::optional<std::vector<r::DiskIOInfo>> ParseDiskstats(std::string_view text) {
  std::map<std::string, r::DiskIOInfo, std::less<>> byName;
  for (std::string_view line : base::Lines(text)) {
    const auto f = base::Fields(line);
    // Fields 1 to 3 are major, minor and name; 14 fields ensure eleven counters after them, and
    // any later fields are ignored.
    if (f.size() < 14) continue;
    uint64_t c[11];
    bool used = false;
    for (size_t i = 0; i < 11; ++i) {
      auto v = base::ParseU64(f[i + 3]);
      if (!v) return std::nullopt;
      c[i] = *v;
      // An all-zero device is skipped only after all eleven counters were parsed, so a bad number
      // still fails the whole parse.
      used = used || *v != 0;
    }
    if (!used) continue;
    // The kernel counts 512-byte sectors whatever the device's own sector size.
    constexpr uint64_t kSector = 512;
    r::DiskIOInfo d;
    d.Device = std::string(f[2]);
    d.ReadCount = c[0];
    // The third counter is sectors read, so 2048 sectors make 1048576 bytes.
    d.ReadBytes = c[2] * kSector;
    d.ReadTimeMs = c[3];
    d.WriteCount = c[4];
    d.WriteBytes = c[6] * kSector;
    d.WriteTimeMs = c[7];
    // insert_or_assign keeps the last line for each name, and the map orders the output by name.
    byName.insert_or_assign(d.Device, std::move(d));
  }
  std::vector<r::DiskIOInfo> out;
  out.reserve(byName.size());
  for (auto& [name, d] : byName) out.push_back(std::move(d));
  return out;
}

std::optional<std::vector<MountEntry>> MountTable::Read(const base::HostFs& host) {
  const auto parse = [&](const std::string& text) {
    // Every parse is counted for Reads(), including those that fail.
    ++reads_;
    // A failed parse stores nullopt in last_, and later polls that see no change return that
    // nullopt too.
    last_ = mountinfo_ ? ParseMountinfo(text) : ParseMounts(text);
    return last_;
  };
  if (fd_) {
    // With a zero timeout the poll only asks whether a change is pending; it never waits.
    pollfd p{fd_.Get(), POLLPRI, 0};
    const int ready = ::poll(&p, 1, 0);
    // When no change is flagged, the stored parse is still current, and nothing is read.
    if (ready == 0 || (ready == 1 && (p.revents & (POLLPRI | POLLERR)) == 0)) return last_;
    if (ready == 1) {
      if (auto text = base::ReadWholeFd(fd_.Get()); text.ok()) return parse(*text);
    }
    // The held file failed: look for a source again.
    fd_.Reset();
  }
  for (const std::string& path : sources_) {
    // Opened before it is read, so a change from here on is flagged on this descriptor.
    base::UniqueFd fd(::open(host.Path(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // A source that is missing or forbidden (for example when PID 1 is hidden) moves on to the
      // next; any other error ends the read.
      if (errno == ENOENT || errno == EACCES || errno == EPERM) continue;
      return std::nullopt;
    }
    auto text = base::ReadWholeFd(fd.Get());
    if (!text.ok()) return std::nullopt;
    // The form is chosen per source, so falling back to a mounts file switches the parser to
    // match.
    mountinfo_ = path.ends_with("mountinfo");
    // Only the kernel's own table flags its changes; a fixture file is read every time.
    if (host.IsRealHost()) fd_ = std::move(fd);
    return parse(*text);
  }
  return std::nullopt;
}

r::List<r::DiskInfo> CollectDisks(const base::Context& ctx, const base::HostFs& host) {
  // A fresh table is made for each call, so nothing stays open between collections.
  MountTable once;
  return CollectDisks(ctx, host, once);
}

r::List<r::DiskInfo> CollectDisks(const base::Context&, const base::HostFs& host,
                                  MountTable& table) {
  std::vector<r::DiskInfo> out;
  // PID 1's table shows the host's mounts even when the agent runs in another mount
  // namespace; /proc/self is the last resort where PID 1 is hidden.
  const std::optional<std::vector<MountEntry>> mounts = table.Read(host);
  // When no table can be read, the result is an empty list, not an absent one.
  if (!mounts) return out;

  auto fs = host.ReadFile("/proc/filesystems");
  if (!fs.ok()) return out;
  // Filtering needs /proc/filesystems; without it, no disk is reported.
  const auto physical = FilterPhysical(*mounts, ParsePhysicalFilesystems(*fs));

  std::set<std::string, std::less<>> seen;
  // Each entry is copied, because its Device is rewritten below.
  for (MountEntry m : physical) {
    // Marked before the query, so the first entry decides even when its query fails.
    if (!seen.insert(m.MountPoint).second) continue;
    auto st = StatFs(host, m.MountPoint);
    if (!st) continue;
    // The device is resolved only after statfs succeeds, so links are read only for mounts that
    // will be reported.
    m.Device = resolveDevice(host, m);
    if (auto d = BuildDiskInfo(m, *st)) out.push_back(std::move(*d));
  }
  return out;
}

r::List<r::DiskIOInfo> CollectDiskIO(const base::Context&, const base::HostFs& host) {
  auto text = host.ReadFile("/proc/diskstats");
  if (!text.ok()) return std::vector<r::DiskIOInfo>{};
  auto parsed = ParseDiskstats(*text);
  // A malformed file also gives an empty list.
  if (!parsed) return std::vector<r::DiskIOInfo>{};
  return std::move(*parsed);
}

std::optional<StatfsFigures> StatFs(const base::HostFs& host, const std::string& path) {
  struct statfs st {};
  if (::statfs(host.Path(path).c_str(), &st) != 0) return std::nullopt;
  StatfsFigures f;
  // A negative block size becomes 0, which BuildDiskInfo then rejects as a total of 0 bytes.
  f.Bsize = st.f_bsize < 0 ? 0 : static_cast<uint64_t>(st.f_bsize);
  f.Blocks = st.f_blocks;
  f.Bfree = st.f_bfree;
  f.Bavail = st.f_bavail;
  f.Files = st.f_files;
  f.Ffree = st.f_ffree;
  return f;
}

}  // namespace tarnwick::collector
