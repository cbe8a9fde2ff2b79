#pragma once

// Small helpers that unit tests across the libraries share: temporary directories, whole-file
// reads and writes with modes, and hosts rooted at the committed fixture trees.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "base/host_fs.hpp"

namespace tarnwick::testing {

/// A new empty directory under the system temporary directory, removed with all it holds on
/// destruction. Not copyable; not thread-safe.
class TempDir {
 public:
  /// Creates the directory; a failure is reported as a test failure.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    path_ = made != nullptr ? made : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The path of `name` inside the directory, as text.
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  /// The directory itself.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Replaces the file at `path` with `text` and sets its permission bits to `mode`.
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

/// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// The permission bits (07777) of the file at `path`; a failed stat is a test failure.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// A host rooted at the committed fixture tree tests/fixtures/<scenario>.
inline base::HostFs FixtureHost(const std::string& scenario) {
  return base::HostFs(std::string(TARNWICK_FIXTURES) + "/" + scenario);
}

}  // namespace tarnwick::testing
