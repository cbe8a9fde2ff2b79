// The path steps: the directory of a path, joining, resolving links, creating directories.
#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.hpp"

using namespace tarnwick;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

namespace {

// DirOf drops everything after the last slash, so "/etc/tarnwick/" loses only its trailing slash.
// A bare name or an empty path gives ".", and a file directly under the root gives "/" rather than
// an empty string.
TEST(Paths, DirOfAndJoin) {
  struct Case {
    const char* path;
    const char* dir;
  };
  const Case dirs[] = {
      {"/etc/tarnwick/config.json", "/etc/tarnwick"},
      {"/config.json", "/"},
      {"config.json", "."},
      {"a/b", "a"},
      {"/etc/tarnwick/", "/etc/tarnwick"},
      {"", "."},
  };
  for (const auto& c : dirs) EXPECT_EQ(base::DirOf(c.path), c.dir) << c.path;

  struct Join {
    const char* dir;
    const char* name;
    const char* want;
  };
  // JoinPath adds a slash only when the directory does not already end in one, so "/" joined with
  // "tls" gives "/tls" and "/etc/" gives "/etc/tls". A leading "." is kept as it is, giving "./x".
  const Join joins[] = {
      {"/etc/tarnwick", "tls", "/etc/tarnwick/tls"},
      {"/", "tls", "/tls"},
      {"/etc/", "tls", "/etc/tls"},
      {".", "x", "./x"},
  };
  for (const auto& c : joins) EXPECT_EQ(base::JoinPath(c.dir, c.name), c.want) << c.dir;
}

TEST(Paths, RealPathResolvesLinksOrSaysNothing) {
  TempDir tmp;
  // The expected result starts from the canonical form of the temporary directory, because
  // RealPath resolves links anywhere along the path and not only in the last part.
  const std::string real = std::filesystem::canonical(tmp.path()).string();
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  // The dangling link points at a name that is never created.
  ASSERT_EQ(::symlink((tmp / "missing").c_str(), (tmp / "dangling").c_str()), 0);

  EXPECT_EQ(base::RealPath(tmp / "link"), real + "/file");
  // "sub" does not exist, so resolution fails even though the ".." would cancel it out; the path
  // is not shortened by text before it is resolved.
  EXPECT_EQ(base::RealPath(tmp / "sub/../file"), std::nullopt) << "a missing part";
  EXPECT_EQ(base::RealPath(tmp / "dangling"), std::nullopt);
  // An empty path gives nullopt, not the working directory.
  EXPECT_EQ(base::RealPath(""), std::nullopt);
}

TEST(Paths, MakeDirsCreatesParentsAndRefusesAFile) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  // "there" exists beforehand, to show that an existing directory counts as success.
  ASSERT_EQ(::mkdir((tmp / "there").c_str(), 0700), 0);

  struct Case {
    std::string dir;
    std::string wantError;  // empty: success
  };
  // Only the prefix "mkdir <path>: " is fixed; the rest of the message is system text. For
  // "file/below", the path named is the blocking file, not the requested directory.
  const Case cases[] = {
      {tmp / "a/b/c", ""},
      {tmp / "there", ""},
      {tmp / "file", "mkdir " + (tmp / "file") + ": "},
      {tmp / "file/below", "mkdir " + (tmp / "file") + ": "},
  };
  for (const auto& c : cases) {
    const auto s = base::MakeDirs(c.dir, 0755);
    if (c.wantError.empty()) {
      ASSERT_TRUE(s.ok()) << c.dir << ": " << s.error().message;
      struct stat st {};
      EXPECT_EQ(::stat(c.dir.c_str(), &st), 0) << c.dir;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.dir;
    } else {
      ASSERT_FALSE(s.ok()) << c.dir;
      // rfind with position 0 is a starts-with check: it returns 0 only when the message begins
      // with the expected prefix.
      EXPECT_EQ(s.error().message.rfind(c.wantError, 0), 0u) << s.error().message;
    }
  }
}

TEST(Paths, MakeDirLeavesWhatStandsThereToTheCaller) {
  TempDir tmp;
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "planted").c_str()), 0);
  // A name that already exists, even a link to nothing, is reported as success. The link's target
  // is not created, as the stat below shows.
  EXPECT_TRUE(base::MakeDir(tmp / "planted", 0700).ok());
  struct stat st {};
  EXPECT_NE(::stat((tmp / "elsewhere").c_str(), &st), 0) << "the link was not followed";

  EXPECT_TRUE(base::MakeDir(tmp / "new", 0700).ok());
  EXPECT_EQ(::stat((tmp / "new").c_str(), &st), 0);
  // Unlike MakeDirs, MakeDir creates no parents, so a missing "no" makes it fail with the usual
  // "mkdir <path>: " prefix.
  const auto missing = base::MakeDir(tmp / "no/such", 0700);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("mkdir " + (tmp / "no/such") + ": ", 0), 0u);
}

}  // namespace
