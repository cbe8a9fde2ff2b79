// Reads of the host's files under a root prefix.
#include "base/host_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/unique_fd.hpp"

namespace tarnwick::base {

// Trailing slashes are stripped so Path can add exactly one: "/x//" becomes "/x", and "/" becomes
// "", which IsRealHost reads as the real host.
HostFs::HostFs(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HostFs::Path(std::string_view abs) const {
  if (root_.empty()) return std::string(abs);
  std::string p = root_;
  // A relative path still gets a separator: under root "/x", "proc" gives "/x/proc" rather than
  // "/xproc".
  if (abs.empty() || abs.front() != '/') p += '/';
  p += abs;
  return p;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError(errno);
  return ReadWholeFd(fd.Get());
}

Result<std::string> ReadWholeFd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    // pread at the count read so far always reads from offset 0 onward, whatever the descriptor's
    // own offset, and leaves that offset unmoved.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK lets opening a FIFO with no writer return at once instead of waiting for one.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return SystemError(errno);
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError(errno);
  if (S_ISDIR(st.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file", EINVAL};
  // The limit is shown in whole MiB, rounded down: maxBytes 4194304 gives "larger than 4 MiB".
  const Error tooLarge{"larger than " + std::to_string(maxBytes >> 20) + " MiB", EFBIG};
  // The size from fstat refuses an oversized file before any read; the loop below checks again as
  // bytes arrive.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> HostFs::ReadFile(std::string_view abs) const {
  return ReadWholeFile(Path(abs));
}

std::optional<std::string> HostFs::ReadText(std::string_view abs) const {
  auto r = ReadFile(abs);
  // The error text and code are dropped; callers only learn that the file could not be read.
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

Result<std::string> HostFs::ReadLink(std::string_view abs) const {
  const std::string p = Path(abs);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return SystemError(errno);
    // readlink truncates without saying so when the buffer fills, so only a shorter result is
    // known complete; otherwise the buffer doubles (256, 512, …) and the read repeats.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> HostFs::ListDir(std::string_view abs) const {
  const std::string p = Path(abs);
  const UniqueDir d(::opendir(p.c_str()));
  if (!d) return SystemError(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

bool HostFs::Exists(std::string_view abs) const {
  struct stat st {};
  // lstat does not follow a final link, so a dangling link still counts as existing.
  return ::lstat(Path(abs).c_str(), &st) == 0;
}

std::vector<std::string> GlobNames(const HostFs& host, std::string_view dir,
                                   std::string_view prefix, bool digitNext) {
  std::vector<std::string> out;
  auto names = host.ListDir(dir);
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    if (!std::string_view(n).starts_with(prefix)) continue;
    // With prefix "cpu" and digitNext set, "cpu0" passes, while "cpu" itself and "cpufreq" are
    // skipped.
    if (digitNext &&
        (n.size() == prefix.size() || n[prefix.size()] < '0' || n[prefix.size()] > '9')) {
      continue;
    }
    std::string p(dir);
    p += '/';
    p += n;
    out.push_back(std::move(p));
  }
  // Byte order puts "cpu10" before "cpu2".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnwick::base
