#pragma once

// Owned file and directory descriptors: closed exactly once, also when an exception leaves
// the scope that opened them.

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace tarnwick::base {

/// Owns one open file descriptor (or none, -1) and closes it on destruction. Move-only;
/// not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes ownership of `fd`; a negative value means none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  /// The descriptor, -1 when none. Ownership stays here.
  [[nodiscard]] int Get() const { return fd_; }
  /// True while a descriptor is held.
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes the descriptor now (errors ignored: for descriptors only read from).
  void Reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  /// Closes the descriptor now and returns close(2)'s result (0, or -1 with errno set),
  /// for written files whose last write error may surface only at close.
  int Close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

/// Closes a directory stream; the deleter of UniqueDir.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
/// An owned directory stream from opendir/fdopendir; null when the open failed.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace tarnwick::base
