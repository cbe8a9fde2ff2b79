#pragma once

// The host's file system seen through a root prefix (fixture trees in tests).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::base {

/// The host's file system seen through a root prefix: "/" in production, a fixture tree
/// (tests/fixtures/<scenario>) in tests. Every /proc, /sys and /etc path a probe reads goes
/// through one of these, so probes run unchanged on fixtures. Immutable; thread-safe.
class HostFs {
 public:
  /// The real host.
  HostFs() = default;
  /// A host rooted at `root` (a directory standing in for "/").
  explicit HostFs(std::string root);

  /// The real path of an absolute host path: Path("/proc/meminfo") under root "/x" is
  /// "/x/proc/meminfo". With the default root the path is returned unchanged.
  [[nodiscard]] std::string Path(std::string_view abs) const;
  /// Reads the whole file at the host path, to EOF (never trusting stat sizes, which are
  /// 0 or 4096 for most /proc and /sys files). Errors carry errno.
  [[nodiscard]] Result<std::string> ReadFile(std::string_view abs) const;
  /// The whole file as ReadFile reads it, or nullopt when it cannot be read: for the many
  /// files whose absence only leaves a value empty.
  [[nodiscard]] std::optional<std::string> ReadText(std::string_view abs) const;
  /// The target of a symbolic link at the host path.
  [[nodiscard]] Result<std::string> ReadLink(std::string_view abs) const;
  /// Names in a host directory (without "." and ".."), in the order readdir gives.
  [[nodiscard]] Result<std::vector<std::string>> ListDir(std::string_view abs) const;
  /// True when something exists at the host path (lstat).
  [[nodiscard]] bool Exists(std::string_view abs) const;
  /// The root prefix ("" for the real host).
  [[nodiscard]] const std::string& Root() const { return root_; }
  /// True for the real host (no prefix).
  [[nodiscard]] bool IsRealHost() const { return root_.empty(); }

 private:
  std::string root_;  // without trailing slash; empty for "/"
};

/// Reads a whole file by real path, to EOF. Errors carry errno and the OS text.
Result<std::string> ReadWholeFile(const std::string& path);
/// Reads the whole file open on `fd` from its start to EOF, wherever its offset stands (the
/// kernel writes /proc files anew when read from the start). Errors as ReadWholeFile.
Result<std::string> ReadWholeFd(int fd);

/// Reads a whole file that must be a regular file of at most `maxBytes` bytes. Anything
/// else is refused before a byte is read: opened without blocking, a FIFO cannot hang the
/// caller, and neither /dev/zero nor a runaway file can exhaust memory. Errors: the
/// system's text (a directory keeps its "is a directory"), "not a regular file" (EINVAL),
/// or "larger than N MiB" (EFBIG) with N = `maxBytes` in whole MiB.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

/// Paths matching "<dir>/<prefix>*" (names beginning with `prefix`) whose next character
/// after the prefix satisfies `digitNext` when set, sorted in ascending byte order as a
/// shell glob sorts them. Empty when the directory cannot be listed.
std::vector<std::string> GlobNames(const HostFs& host, std::string_view dir,
                                   std::string_view prefix, bool digitNext);

}  // namespace tarnwick::base
