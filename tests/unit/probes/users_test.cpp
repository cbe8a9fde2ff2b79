#include "collector/probes/users.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tarnwick;
using namespace tarnwick::collector;

TEST(Who, TimeForms) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"2024-05-01 09:12", "2024-05-01T09:12:00Z"},
      {"2024-05-01 9:12", "2024-05-01T09:12:00Z"},
      {"2024-02-29 23:59", "2024-02-29T23:59:00Z"},
      {"2023-02-29 10:00", std::nullopt},  // no such day
      {"2024-05-01 24:00", std::nullopt},
      {"2024-13-01 10:00", std::nullopt},
      {"2024-5-01 10:00", std::nullopt},
      {"May 1 09:12", std::nullopt},
      {"2024-05-01 09:12:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWhoTime(c.text), c.want) << c.text;
}

TEST(Who, Lines) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<r::UserInfo> want;
  } cases[] = {
      {"remote session", "alice    pts/0        2024-05-01 09:12 (10.0.0.5)",
       r::UserInfo{"alice", "pts/0", "10.0.0.5", "2024-05-01T09:12:00Z"}},
      {"local console", "bob      tty1         2024-05-01 08:00",
       r::UserInfo{"bob", "tty1", "", "2024-05-01T08:00:00Z"}},
      {"other locale keeps the text", "carol    pts/1        May  1 09:12 (host.example)",
       r::UserInfo{"carol", "pts/1", "09:12", "May 1"}},
      {"nested parentheses trimmed", "dave pts/2 2024-05-01 10:00 ((::1))",
       r::UserInfo{"dave", "pts/2", "::1", "2024-05-01T10:00:00Z"}},
      {"name and line only", "erin pts/3", r::UserInfo{"erin", "pts/3", "", ""}},
      {"three fields", "frank pts/4 2024-05-01", r::UserInfo{"frank", "pts/4", "", ""}},
      {"one field skipped", "lonely", std::nullopt},
      {"blank line skipped", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseWho(c.line);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Username, c.want->Username) << c.name;
    EXPECT_EQ(got[0].Terminal, c.want->Terminal) << c.name;
    EXPECT_EQ(got[0].RemoteIP, c.want->RemoteIP) << c.name;
    EXPECT_EQ(got[0].LoggedInSince, c.want->LoggedInSince) << c.name;
  }
}

TEST(Who, OrderCarriageReturnsAndTheLineLimit) {
  std::string out = "a pts/0\r\nb pts/1\n";
  EXPECT_EQ(ParseWho(out).size(), 2u);
  EXPECT_EQ(ParseWho(out)[0].Terminal, "pts/0");
  out += std::string(70 * 1024, 'x') + "\nc pts/2\n";
  const auto got = ParseWho(out);
  ASSERT_EQ(got.size(), 2u);  // the over-long line ends the parsing
  EXPECT_EQ(got[1].Username, "b");
}

// Places a fake `who` first on PATH for one test and restores PATH afterwards.
class FakeWho : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-who-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& body) {
    const auto p = dir_ / "who";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(FakeWho, Sessions) {
  Script(
      "echo 'alice    pts/0        2024-05-01 09:12 (10.0.0.5)'\necho 'bob tty1 2024-05-01 08:00'");
  const auto users = CollectUsers(base::Context::Background());
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].RemoteIP, "10.0.0.5");
  EXPECT_EQ((*users)[1].Username, "bob");
}

TEST_F(FakeWho, AbsentListWheneverThereIsNothingToShow) {
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"nobody logged in", "exit 0"},
      {"failing who", "echo 'alice pts/0 2024-05-01 09:12'\nexit 1"},
      {"killed by a signal", "kill -9 $$"},
  };
  for (const auto& c : cases) {
    Script(c.script);
    EXPECT_FALSE(CollectUsers(base::Context::Background()).has_value()) << c.name;
  }
}

TEST_F(FakeWho, DeadlineEndsAHangingWho) {
  Script("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(CollectUsers(ctx).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FakeWho, MissingCommand) {
  ::setenv("PATH", dir_.c_str(), 1);  // the directory holds no who
  EXPECT_FALSE(CollectUsers(base::Context::Background()).has_value());
  EXPECT_FALSE(collectUsersWho(base::Context::Background()).ok());
}
