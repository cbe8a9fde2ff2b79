#pragma once

// The disk and disk I/O probes and their parsers.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "base/unique_fd.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// The file-system statistics of one mounted path, as statfs(2) reports them.
struct StatfsFigures {
  uint64_t Bsize = 0;
  uint64_t Blocks = 0;
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;
  uint64_t Files = 0;
  uint64_t Ffree = 0;
};

/// statfs(2) of a host path (the prefixed path under a fixture root); nullopt on failure.
std::optional<StatfsFigures> StatFs(const base::HostFs& host, const std::string& path);

/// One mount of the mount table.
struct MountEntry {
  std::string Device;      ///< source device as the table writes it
  std::string MountPoint;  ///< octal escapes decoded
  std::string Fstype;
  std::string MajorMinor;  ///< "179:2"; empty in the /proc/mounts form
  bool operator==(const MountEntry&) const = default;
};

/// Decodes the mount table's octal escapes (\040 blank, \011 tab, \012 line feed, \134
/// backslash); a backslash not followed by three octal digits is kept. Pure.
std::string UnescapeMountField(std::string_view s);

/// Parses /proc/<pid>/mountinfo. Each line splits at " - " into exactly two parts (else
/// the whole parse fails); before it field 3 is major:minor and field 5 the mount point,
/// after it field 1 the type and field 2 the source. nullopt on a malformed line. Pure.
std::optional<std::vector<MountEntry>> ParseMountinfo(std::string_view text);

/// Parses /proc/<pid>/mounts (device, mount point, type). nullopt on a line with fewer
/// than three fields. Pure.
std::optional<std::vector<MountEntry>> ParseMounts(std::string_view text);

/// The physical file-system types of /proc/filesystems (those without "nodev"), plus
/// "zfs", which registers as nodev although it lives on block devices. Pure.
std::set<std::string, std::less<>> ParsePhysicalFilesystems(std::string_view text);

/// Mounts of physical file systems whose source is not "none", in table order. Pure.
std::vector<MountEntry> FilterPhysical(const std::vector<MountEntry>& mounts,
                                       const std::set<std::string, std::less<>>& physical);

/// Builds the disk record of one mount from its statfs figures: used = (blocks − bfree) ×
/// bsize, free = bavail × bsize, percent of used + free (blocks reserved for root count in
/// neither, as df does), inode figures only when the inode total is not 0. nullopt when
/// the total is 0 bytes. Pure.
std::optional<r::DiskInfo> BuildDiskInfo(const MountEntry& m, const StatfsFigures& s);

/// Parses /proc/diskstats into disk I/O records: lines with fewer than 14 fields are
/// skipped, fields 4 to 14 must be unsigned numbers (else the whole parse fails), devices
/// whose eleven counters are all 0 are left out, sectors × 512. Sorted by device name; a
/// repeated name keeps its last line. Pure.
std::optional<std::vector<r::DiskIOInfo>> ParseDiskstats(std::string_view text);

/// Mounted physical file systems with usage, in mount-table order, first entry per mount
/// point. Reads /proc/1/mountinfo (fallbacks /proc/1/mounts, /proc/self/…),
/// /proc/filesystems, device links and statfs(2) under `host`. Empty (never absent) on
/// failure. Never throws; thread-safe.
r::List<r::DiskInfo> CollectDisks(const base::Context& ctx, const base::HostFs& host);

/// The mount table CollectDisks reads, kept between collections on the real host: the
/// table's file stays open, and it is read again only when the kernel flags a change of the
/// mount table on it (poll(2) reports POLLPRI on a mounts file once its namespace's table
/// changed since the last poll), the way mount monitors watch it. Under a fixture root the
/// table is read by path every time. Not thread-safe: one collection at a time.
class MountTable {
 public:
  /// Reads `sources` in order (mountinfo form when the path ends in "mountinfo"), the first
  /// that can be opened; by default the sources CollectDisks names.
  MountTable() = default;
  explicit MountTable(std::vector<std::string> sources) : sources_(std::move(sources)) {}

  /// The mounts now; nullopt when no source can be read.
  std::optional<std::vector<MountEntry>> Read(const base::HostFs& host);
  /// Times a table was read and parsed (tests).
  [[nodiscard]] int Reads() const { return reads_; }

 private:
  std::vector<std::string> sources_ = {"/proc/1/mountinfo", "/proc/1/mounts",
                                       "/proc/self/mountinfo", "/proc/self/mounts"};
  base::UniqueFd fd_;  // the source held open on the real host
  bool mountinfo_ = false;
  std::optional<std::vector<MountEntry>> last_;
  int reads_ = 0;
};

/// CollectDisks with the mount table kept in `mounts`.
r::List<r::DiskInfo> CollectDisks(const base::Context& ctx, const base::HostFs& host,
                                  MountTable& mounts);

/// I/O counters of every used block device from /proc/diskstats, sorted by device name.
/// Empty (never absent) on failure. Never throws; thread-safe.
r::List<r::DiskIOInfo> CollectDiskIO(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
