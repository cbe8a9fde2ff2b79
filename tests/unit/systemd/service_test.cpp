/*
 * Tests the systemd helpers: the unit text and how it embeds a configuration path, writing and
 * removing a unit file, and the systemctl commands with their error messages. Command tests run
 * against a fake systemctl that the fixture puts alone on PATH; it logs each call's arguments so a
 * test can compare the exact command line, and it fails on demand when FAKE_FAIL names its first
 * argument. File tests work in a fresh TempDir and check contents and permission bits.
 */
#include "systemd/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/test_support.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::testing::ModeOf;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;

namespace {

// PATH holds only a directory with a fake systemctl that records its arguments and exits
// with status 1 when its first argument equals FAKE_FAIL, else 0.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old PATH is kept so TearDown can put it back, since tests in this fixture replace PATH
    // again.
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    fs::create_directory(dir_ / "bin");
    // The script appends "$*", all arguments joined by blanks, to the call log, so one call adds
    // one line such as "enable -- tarnwick.service".
    std::ofstream(dir_ / "bin/systemctl") << "#!/bin/sh\n"
                                             "echo \"$*\" >> \"" +
                                                 log() +
                                                 "\"\n"
                                                 "[ \"$1\" = \"$FAKE_FAIL\" ] && exit 1\n"
                                                 "exit 0\n";
    fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_FAIL");
  }
  // The same path is written into the script and read back by the tests, so both name one file.
  std::string log() const { return dir_ / "calls"; }

  TempDir dir_;
  std::string oldPath_;
};

}  // namespace

TEST(Unit, WriteUnitTextAndModes) {
  TempDir dir;
  const std::string want =
      "[Unit]\nDescription=Tarnwick Agent\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\nType=simple\n"
      "ExecStart=/usr/local/bin/tarnwick run\nRestart=always\nRestartSec=5\nUser=root\n\n"
      "[Install]\nWantedBy=multi-user.target\n";
  // A fixed umask makes the expected 0644 of a newly created file independent of the runner's
  // umask; it is restored after the mode checks.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(systemd::WriteUnitAt(dir / "new.service").ok());
  EXPECT_EQ(ReadFile(dir / "new.service"), want);
  EXPECT_EQ(ModeOf(dir / "new.service"), 0644u);

  // An existing file is rewritten and keeps its mode.
  std::ofstream(dir / "old.service") << std::string(4096, 'x');
  fs::permissions(dir / "old.service", fs::perms(0600));
  ASSERT_TRUE(systemd::WriteUnitAt(dir / "old.service").ok());
  EXPECT_EQ(ReadFile(dir / "old.service"), want);
  EXPECT_EQ(ModeOf(dir / "old.service"), 0600u);
  ::umask(oldMask);

  // With the parent directory missing, the message names that directory as the place of a
  // temporary file, so the unit is written through a temporary file beside its target.
  auto st = systemd::WriteUnitAt(dir / "missing/x.service");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "create temporary file in " + (dir / "missing") + ": no such file or directory");
}

TEST(Unit, RemoveUnitTreatsAMissingFileAsSuccess) {
  TempDir dir;
  std::ofstream(dir / "u.service") << "x";
  EXPECT_TRUE(systemd::RemoveUnitAt(dir / "u.service").ok());
  EXPECT_FALSE(fs::exists(dir / "u.service"));
  EXPECT_TRUE(systemd::RemoveUnitAt(dir / "u.service").ok());
  // A non-empty directory with the unit's name makes removal fail, so removal does not recurse.
  fs::create_directory(dir / "d.service");
  fs::create_directory(dir / "d.service/inner");
  EXPECT_FALSE(systemd::RemoveUnitAt(dir / "d.service").ok());
}

// Each command runs twice: once succeeding, when the log must hold exactly its one argument line,
// and once with FAKE_FAIL set to the subcommand, the fake's first argument, so it exits 1 and the
// error quotes the arguments in brackets.
TEST_F(FakeSystemctl, CommandsAndTheirErrors) {
  EXPECT_TRUE(systemd::Available());
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    const char* wantCall;
    const char* wantErr;
  } cases[] = {
      {"daemon-reload", systemd::DaemonReload, "daemon-reload",
       "systemctl [daemon-reload]: exit status 1"},
      {"enable", systemd::Enable, "enable -- tarnwick.service",
       "systemctl [enable -- tarnwick.service]: exit status 1"},
      {"start", systemd::Start, "start -- tarnwick.service",
       "systemctl [start -- tarnwick.service]: exit status 1"},
      {"stop", systemd::Stop, "stop -- tarnwick.service",
       "systemctl [stop -- tarnwick.service]: exit status 1"},
      {"disable", systemd::Disable, "disable -- tarnwick.service",
       "systemctl [disable -- tarnwick.service]: exit status 1"},
  };
  for (const auto& c : cases) {
    // Clearing the log first keeps earlier cases' calls out of the comparison.
    fs::remove(log());
    EXPECT_TRUE(c.op().ok()) << c.name;
    EXPECT_EQ(ReadFile(log()), std::string(c.wantCall) + "\n") << c.name;
    ::setenv("FAKE_FAIL", c.name, 1);
    auto st = c.op();
    ::unsetenv("FAKE_FAIL");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message, c.wantErr) << c.name;
  }
}

TEST_F(FakeSystemctl, MissingSystemctl) {
  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  EXPECT_FALSE(systemd::Available());
  auto st = systemd::Enable();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("systemctl [enable -- tarnwick.service]: ", 0), 0u)
      << st.error().message;
}

// UnitText doubles '%' and '$' so systemd does not expand them, quotes a path holding a blank,
// quote or backslash with those escaped, and rejects a relative path or one with a line feed,
// which would end the ExecStart line and start another directive.
TEST(Unit, UnitTextNamesAnotherConfigurationFile) {
  const std::string head =
      "[Unit]\nDescription=Tarnwick Agent\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\nType=simple\n";
  const std::string tail =
      "\nRestart=always\nRestartSec=5\nUser=root\n\n[Install]\nWantedBy=multi-user.target\n";
  struct Case {
    const char* name;
    std::string path;
    std::string wantExec;  // the ExecStart line; empty when an error is expected
  } cases[] = {
      {"default", "", "ExecStart=/usr/local/bin/tarnwick run"},
      {"plain path", "/srv/x/config.json",
       "ExecStart=/usr/local/bin/tarnwick run --config /srv/x/config.json"},
      {"specifier and variable signs", "/srv/100%/$HOME.json",
       "ExecStart=/usr/local/bin/tarnwick run --config /srv/100%%/$$HOME.json"},
      {"blank, quote and backslash", "/srv/a b/\"q\"\\.json",
       "ExecStart=/usr/local/bin/tarnwick run --config \"/srv/a b/\\\"q\\\"\\\\.json\""},
      {"relative", "x/config.json", ""},
      {"line feed", "/srv/x\nExecStartPre=/bin/false", ""},
  };
  for (const auto& c : cases) {
    auto text = systemd::UnitText(c.path);
    if (c.wantExec.empty()) {
      EXPECT_FALSE(text.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, head + c.wantExec + tail) << c.name;
  }
  // An empty path yields exactly kUnitText, with no --config argument.
  EXPECT_EQ(*systemd::UnitText(""), systemd::kUnitText);

  TempDir dir;
  ASSERT_TRUE(systemd::WriteUnitAt(dir / "alt.service", "/srv/x/config.json").ok());
  EXPECT_EQ(ReadFile(dir / "alt.service"), *systemd::UnitText("/srv/x/config.json"));
  // A rejected path leaves no file behind.
  EXPECT_FALSE(systemd::WriteUnitAt(dir / "bad.service", "relative.json").ok());
  EXPECT_FALSE(fs::exists(dir / "bad.service"));
}
