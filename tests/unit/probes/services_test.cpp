#include "collector/probes/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/runner.hpp"
#include "response/json.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace tarnwick::collector {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding a fake `systemctl` (none when `body` is empty), put first
// on PATH for the life of the object, or made the whole PATH with `only`. Every call is
// appended to calls.log.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& body, bool only = false) {
    dir_ = fs::temp_directory_path() / ("tarnwick-systemctl-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!body.empty()) {
      const fs::path script = dir_ / "systemctl";
      std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls.log").string()
                            << "'\n"
                            << body;
      ::chmod(script.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (only ? dir_.string() : dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string Calls() const { return tarnwick::testing::ReadFile(dir_ / "calls.log"); }

 private:
  fs::path dir_;
  std::string oldPath_;
};

// Answers by unit name (the second argument).
const char* kUnits = R"(unit=$2
case "$1" in
  list-units)
    printf 'ssh.service loaded active running OpenBSD Secure Shell server\n'
    printf 'caps.service loaded ACTIVE running Shouting unit\r\n'
    printf 'three.service loaded active\n'
    printf 'off.service loaded inactive dead Disabled unit\n'
    printf 'cron.service loaded active running Regular background program\n'
    printf 'rt.service loaded failed failed Runtime enabled\n'
    printf 'nodesc.service loaded active running No description\n'
    ;;
  show)
    case "$unit" in
      nodesc.service) exit 1 ;;
      caps.service) printf '  padded description \t\n\n' ;;
      *) echo "Description of $unit" ;;
    esac ;;
  is-enabled)
    case "$unit" in
      off.service) echo disabled; exit 1 ;;
      cron.service) echo static ;;
      rt.service) echo enabled-runtime ;;
      *) echo enabled ;;
    esac ;;
esac
)";

TEST(ServicesTest, ParsesTheListing) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ServiceLine> want;
  };
  const std::string longLine(64 * 1024 + 1, 'x');
  const Case cases[] = {
      {"fields 1 and 3",
       "ssh.service loaded active running OpenBSD Secure Shell\n",
       {{"ssh.service", "active", true}}},
      {"capitals count as active and are kept",
       "a.service loaded ACTIVE running x\r\n",
       {{"a.service", "ACTIVE", true}}},
      {"three fields skipped",
       "a.service loaded active\nb.service loaded failed failed d",
       {{"b.service", "failed", false}}},
      {"a leading marker column shifts the fields",
       "\xe2\x97\x8f bad.service loaded failed failed Broken\n",
       {{"\xe2\x97\x8f", "loaded", false}}},
      {"an over-long line ends the parse",
       "a.service loaded active running x\n" + longLine + "\nb.service loaded active running y\n",
       {{"a.service", "active", true}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseServiceList(c.text), c.want) << c.name;
}

TEST(ServicesTest, EnabledOutputs) {
  struct Case {
    const char* out;
    bool want;
  };
  const Case cases[] = {{"enabled\n", true},          {"static\n", true}, {"  enabled \n", true},
                        {"enabled-runtime\n", false}, {"alias\n", false}, {"indirect\n", false},
                        {"disabled\n", false},        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(ServiceEnabledFromOutput(c.out), c.want) << c.out;
}

TEST(ServicesTest, CollectsUnitsFromSystemctl) {
  FakeSystemctl fake(kUnits);
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(
      response::ToJson(**got),
      "["
      R"({"name":"ssh.service","status":"active","active":true,"enabled":true,"description":"Description of ssh.service"},)"
      R"({"name":"caps.service","status":"ACTIVE","active":true,"enabled":true,"description":"padded description"},)"
      R"({"name":"off.service","status":"inactive","active":false,"enabled":false,"description":"Description of off.service"},)"
      R"({"name":"cron.service","status":"active","active":true,"enabled":true,"description":"Description of cron.service"},)"
      R"({"name":"rt.service","status":"failed","active":false,"enabled":false,"description":"Description of rt.service"},)"
      R"({"name":"nodesc.service","status":"active","active":true,"enabled":true,"description":""})"
      "]");
  const std::string calls = fake.Calls();
  EXPECT_EQ(calls.substr(0, calls.find('\n')),
            "list-units --type=service --all --no-pager --no-legend");
  EXPECT_NE(calls.find("show ssh.service --property=Description --value\n"), std::string::npos);
  EXPECT_NE(calls.find("is-enabled ssh.service\n"), std::string::npos);
}

TEST(ServicesTest, MissingSystemctlIsANullListWithoutError) {
  FakeSystemctl none("", /*only=*/true);
  ASSERT_FALSE(base::LookPath("systemctl").has_value());
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(ServicesTest, FailingListingIsAnError) {
  FakeSystemctl fake("exit 1\n");
  auto got = CollectServices(base::Context::Background());
  EXPECT_FALSE(got.ok());
}

TEST(ServicesTest, NoQualifyingLineIsANullList) {
  FakeSystemctl fake("case \"$1\" in list-units) echo 'only three fields' ;; esac\n");
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(ServicesTest, DeadlineFailsTheRemainingCommandsAtOnce) {
  FakeSystemctl fake(R"(unit=$2
case "$1" in
  list-units) printf 'a.service loaded active running A\nb.service loaded active running B\nc.service loaded active running C\n' ;;
  show) if [ "$unit" = a.service ]; then exec sleep 30; fi; echo "desc $unit" ;;
  is-enabled) echo enabled ;;
esac
)");
  auto ctx = base::Context::Background().WithTimeout(3s);
  const auto start = std::chrono::steady_clock::now();
  auto got = CollectServices(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 3u);
  for (const r::ServiceInfo& s : **got) {
    EXPECT_EQ(s.Description, "") << s.Name;
    EXPECT_FALSE(s.Enabled) << s.Name;
    EXPECT_TRUE(s.Active) << s.Name;
  }
  // Nothing after the killed command was started.
  EXPECT_EQ(fake.Calls().find("is-enabled"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::collector
