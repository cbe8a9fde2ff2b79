// The atomic file replacement and the owned descriptors.
#include "base/replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "base/host_fs.hpp"
#include "base/unique_fd.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;

namespace {

// Names in `dir`, for checking that no temporary file stays behind.
size_t entries(const std::string& dir) {
  // Counts every entry, hidden ones included, so the dot-named temporary file would be counted if
  // it stayed behind.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so the result compares directly with 0600.
  return st.st_mode & 07777;
}

// F_GETFD fails on a descriptor number that is not open, so -1 means the descriptor was closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(ReplaceFile, WritesNewAndReplacesExistingWithTheGivenMode) {
  const tarnwick::testing::TempDir dir;
  const std::string target = (dir / "file");
  ASSERT_TRUE(base::ReplaceFile(target, 0600, "first").ok());
  EXPECT_EQ(*base::ReadWholeFile(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  // The mode is applied on each replacement rather than taken over from the old file: 0600 becomes
  // 0755.
  ASSERT_TRUE(base::ReplaceFile(target, 0755, "second").ok());
  EXPECT_EQ(*base::ReadWholeFile(target), "second");
  EXPECT_EQ(modeOf(target), 0755u);
  EXPECT_EQ(entries(dir.path().string()), 1u);
}

TEST(ReplaceFile, AFailedFillLeavesTheOldFileAndNoTemporary) {
  const tarnwick::testing::TempDir dir;
  const std::string target = (dir / "file");
  ASSERT_TRUE(base::ReplaceFile(target, 0644, "kept").ok());
  // This overload takes a filler callable instead of content. The filler's error comes back
  // unchanged as the status, and the target keeps its old content.
  const auto s = base::ReplaceFile(target, 0644, [](int, const std::string&) -> base::Status {
    return base::Error{"disk on fire", 0};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "disk on fire");
  EXPECT_EQ(*base::ReadWholeFile(target), "kept");
  EXPECT_EQ(entries(dir.path().string()), 1u);
}

TEST(ReplaceFile, ADirectoryInTheTargetsPlaceFailsAtTheRenameAndCleansUp) {
  const tarnwick::testing::TempDir dir;
  const std::string target = (dir / "sub");
  std::filesystem::create_directory(target);
  const auto s = base::ReplaceFile(target, 0644, "x");
  ASSERT_FALSE(s.ok());
  // The temporary file is named ".sub.tmp-" followed by a suffix, in the target's own directory.
  // Renaming a file over a directory fails, and the error names that temporary path.
  EXPECT_EQ(s.error().message.rfind("rename " + (dir / ".sub.tmp-"), 0), 0u) << s.error().message;
  // The single remaining entry is the directory itself; the temporary file has been removed.
  EXPECT_EQ(entries(dir.path().string()), 1u);
}

TEST(UniqueFd, ClosesOnceWhenAnExceptionLeavesTheScope) {
  int raw = -1;
  try {
    // The UniqueFd destructor runs during unwinding, so the descriptor is closed even though the
    // scope ends with a throw.
    base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.Get();
    ASSERT_TRUE(isOpen(raw));
    throw std::runtime_error("probe fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(isOpen(raw));

  base::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int held = a.Get();
  base::UniqueFd b = std::move(a);
  // A moved-from UniqueFd converts to false, and only b closes the descriptor.
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from holds nothing
  EXPECT_EQ(b.Get(), held);
  // Close reports 0 on success, and afterwards the number no longer refers to an open descriptor.
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(isOpen(held));
}
