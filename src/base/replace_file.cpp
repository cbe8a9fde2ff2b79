// The one routine that writes files in place of others: configuration, executable, unit,
// TLS key pair.
#include "base/replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::base {

// Short writes continue from where they stopped; EINTR retries, and any other error returns with
// its errno and no prefix.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status ReplaceFile(const std::string& target, mode_t mode, const FileFiller& fill) {
  const size_t slash = target.rfind('/');
  const std::string dir = DirOf(target);
  // For "/x/f" the name is "f", the directory "/x" and the template "/x/.f.tmp-XXXXXX"; a bare "f"
  // gives ".f.tmp-XXXXXX" in the working directory, with dir ".".
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp =
      (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + name + ".tmp-XXXXXX";
  // mkostemp rewrites the six X's of `tmp` in place, so `tmp` then names the created file.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd) return SystemError(errno, "create temporary file in " + dir);
  // The descriptor is closed before the unlink; once the rename has succeeded this cleanup is not
  // called, as `tmp` no longer names a file.
  auto fail = [&](const Error& e) -> Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = fill(fd.Get(), tmp); !s.ok()) return fail(s.error());
  // The mode is set only after filling, so until here the file keeps mkostemp's 0600.
  if (::fchmod(fd.Get(), mode) != 0) return fail(SystemError(errno, "chmod " + tmp));
  // The data reaches the disk before the rename makes it visible under the target's name.
  if (::fsync(fd.Get()) != 0) return fail(SystemError(errno, "fsync " + tmp));
  if (fd.Close() != 0) return fail(SystemError(errno, "close " + tmp));
  // Renaming replaces the directory entry only: a running executable keeps its old file,
  // and readers never see a half-written one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(SystemError(errno, "rename " + tmp + " " + target));
  }
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on, failures leave the new file in place: the target has already been replaced.
  if (!dirFd) return SystemError(errno, "open " + dir);
  // Some file systems cannot sync a directory (EINVAL); the rename itself has happened.
  if (::fsync(dirFd.Get()) != 0 && errno != EINVAL) return SystemError(errno, "fsync " + dir);
  return {};
}

Status ReplaceFileAt(int dirFd, const std::string& dirName, const std::string& name, mode_t mode,
                     std::string_view data) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return SystemError(errno, "create temporary file in " + dirName);
    }
    tmp = "." + name + ".tmp-";
    // Each random byte picks one of the 36 letters by remainder, six letters per name.
    for (unsigned char r : random) tmp.push_back(kLetters[r % (sizeof kLetters - 1)]);
    fd = UniqueFd(
        ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash (EEXIST) tries a new name, up to 100 times; any other error ends the call
    // at once.
    if (!fd && errno != EEXIST) return SystemError(errno, "create temporary file in " + dirName);
  }
  if (!fd) return SystemError(EEXIST, "create temporary file in " + dirName);
  // Used only in messages; every call below works relative to dirFd.
  const std::string tmpPath = dirName + "/" + tmp;
  auto fail = [&](const Error& e) -> Status {
    fd.Reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return e;
  };
  if (auto s = WriteAll(fd.Get(), data); !s.ok()) return fail(s.error().wrap("write " + tmpPath));
  if (::fchmod(fd.Get(), mode) != 0) return fail(SystemError(errno, "chmod " + tmpPath));
  if (::fsync(fd.Get()) != 0) return fail(SystemError(errno, "fsync " + tmpPath));
  if (fd.Close() != 0) return fail(SystemError(errno, "close " + tmpPath));
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    return fail(SystemError(errno, "rename " + tmpPath + " " + dirName + "/" + name));
  }
  // EINVAL is accepted here as in ReplaceFile, since the rename has already happened.
  if (::fsync(dirFd) != 0 && errno != EINVAL) return SystemError(errno, "fsync " + dirName);
  return {};
}

Status ReplaceFile(const std::string& target, mode_t mode, std::string_view data) {
  return ReplaceFile(target, mode,
                     [data](int fd, const std::string&) { return WriteAll(fd, data); });
}

}  // namespace tarnwick::base
