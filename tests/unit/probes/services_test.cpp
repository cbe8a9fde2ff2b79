#include "collector/probes/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "base/runner.hpp"
#include "records/json.hpp"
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

// A listing with failed and not-found units behind systemctl's "●" column, and a batched
// `show` answering Id, Description and UnitFileState for every unit it is asked about
// (nodesc.service gets no block, like a unit systemctl cannot load).
const char* kUnits = R"sh(case "$1" in
  list-units)
    printf '  ssh.service loaded active running OpenBSD Secure Shell server\n'
    printf '  caps.service loaded ACTIVE running Shouting unit\r\n'
    printf '  three.service loaded active\n'
    printf '  off.service loaded inactive dead Disabled unit\n'
    printf '\342\227\217 nginx.service loaded failed failed A high performance web server\n'
    printf '  cron.service loaded active running Regular background program\n'
    printf '\342\227\217 gone.service not-found inactive dead gone.service\n'
    printf '  rt.service loaded failed failed Runtime enabled\n'
    printf '  nodesc.service loaded active running No description\n'
    ;;
  show)
    shift 3
    for unit in "$@"; do
      case "$unit" in
        nodesc.service) continue ;;
        caps.service) desc='  padded description '"$(printf '\t')" ;;
        *) desc="Description of $unit" ;;
      esac
      case "$unit" in
        off.service) state=disabled ;;
        cron.service) state=static ;;
        rt.service) state=enabled-runtime ;;
        gone.service) state= ;;
        *) state=enabled ;;
      esac
      printf 'Id=%s\nDescription=%s\nUnitFileState=%s\n\n' "$unit" "$desc" "$state"
    done ;;
  *) exit 1 ;;
esac
)sh";

const char* kListing = "list-units --type=service --all --no-pager --no-legend";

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
      {"a failed unit's marker column is skipped",
       "\xe2\x97\x8f bad.service loaded failed failed Broken\n",
       {{"bad.service", "failed", false}}},
      {"a not-found unit's marker column is skipped",
       "\xe2\x97\x8f gone.service not-found inactive dead gone.service\n",
       {{"gone.service", "inactive", false}}},
      {"any single non-ASCII marker field, and the ASCII fallback",
       "\xc3\x97 x.service loaded failed failed X\n* y.service loaded active running Y\n",
       {{"x.service", "failed", false}, {"y.service", "active", true}}},
      {"a marker with too few fields after it", "\xe2\x97\x8f z.service loaded failed\n", {}},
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

TEST(ServicesTest, ParsesBatchedShow) {
  const std::string text =
      "Id=a.service\nDescription=  A unit \nUnitFileState=enabled\n\n"
      "UnitFileState=static\nId=b.service\nDescription=B\n\n"
      "Id=c.service\nDescription=\nUnitFileState=indirect\n\n"
      "Description=no id\nUnitFileState=enabled\n";
  const std::unordered_map<std::string, UnitFacts> want = {
      {"a.service", {"A unit", true}}, {"b.service", {"B", true}}, {"c.service", {"", false}}};
  EXPECT_EQ(ParseUnitFacts(text), want);
}

TEST(ServicesTest, CollectsUnitsFromSystemctl) {
  FakeSystemctl fake(kUnits);
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(
      records::ToJson(**got),
      "["
      R"({"name":"ssh.service","status":"active","active":true,"enabled":true,"description":"Description of ssh.service"},)"
      R"({"name":"caps.service","status":"ACTIVE","active":true,"enabled":true,"description":"padded description"},)"
      R"({"name":"off.service","status":"inactive","active":false,"enabled":false,"description":"Description of off.service"},)"
      R"({"name":"nginx.service","status":"failed","active":false,"enabled":true,"description":"Description of nginx.service"},)"
      R"({"name":"cron.service","status":"active","active":true,"enabled":true,"description":"Description of cron.service"},)"
      R"({"name":"gone.service","status":"inactive","active":false,"enabled":false,"description":"Description of gone.service"},)"
      R"({"name":"rt.service","status":"failed","active":false,"enabled":false,"description":"Description of rt.service"},)"
      R"({"name":"nodesc.service","status":"active","active":true,"enabled":false,"description":""})"
      "]");
  // Two children: the listing, then one show for every listed unit (names sorted).
  EXPECT_EQ(fake.Calls(), std::string(kListing) +
                              "\nshow --property=Id,Description,UnitFileState -- caps.service "
                              "cron.service gone.service nginx.service nodesc.service "
                              "off.service rt.service ssh.service\n");
}

TEST(ServicesTest, KeepsFactsUntilTheUnitsChangeOrAMinutePasses) {
  FakeSystemctl fake(R"(list=$(dirname "$0")/list
case "$1" in
  list-units) cat "$list" ;;
  show) shift 3; for u in "$@"; do printf 'Id=%s\nDescription=D %s\nUnitFileState=enabled\n\n' "$u" "$u"; done ;;
esac
)");
  const auto dir = fs::path(base::LookPath("systemctl").value()).parent_path();
  const auto list = [&](const char* text) { std::ofstream(dir / "list") << text; };
  auto t = ServiceCatalog::Clock::time_point{} + 1h;
  ServiceCatalog catalog([&] { return t; });
  const auto collect = [&] {
    auto got = catalog.Collect(base::Context::Background());
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? records::ToJson(**got) : std::string();
  };
  const std::string showAB =
      "show --property=Id,Description,UnitFileState -- a.service b.service\n";
  const std::string listing = std::string(kListing) + "\n";
  const std::string ab =
      R"([{"name":"a.service","status":"active","active":true,"enabled":true,"description":"D a.service"},)"
      R"({"name":"b.service","status":"failed","active":false,"enabled":true,"description":"D b.service"}])";

  list("a.service loaded active running A\nb.service loaded failed failed B\n");
  EXPECT_EQ(collect(), ab);
  std::string want = listing + showAB;
  EXPECT_EQ(fake.Calls(), want);

  // Same units, new states, 59 s later: one child; states follow the listing.
  t += 59s;
  list("b.service loaded active running B\na.service loaded inactive dead A\n");
  EXPECT_EQ(
      collect(),
      R"([{"name":"b.service","status":"active","active":true,"enabled":true,"description":"D b.service"},)"
      R"({"name":"a.service","status":"inactive","active":false,"enabled":true,"description":"D a.service"}])");
  want += listing;
  EXPECT_EQ(fake.Calls(), want);

  // A unit appears: asked again at once.
  list(
      "a.service loaded active running A\nb.service loaded failed failed B\n"
      "c.service loaded active running C\n");
  collect();
  want +=
      listing + "show --property=Id,Description,UnitFileState -- a.service b.service c.service\n";
  EXPECT_EQ(fake.Calls(), want);

  // A unit goes away: asked again.
  list("a.service loaded active running A\nb.service loaded failed failed B\n");
  EXPECT_EQ(collect(), ab);
  want += listing + showAB;
  EXPECT_EQ(fake.Calls(), want);

  // Unchanged, but a minute has passed since the last ask.
  t += 60s;
  EXPECT_EQ(collect(), ab);
  want += listing + showAB;
  EXPECT_EQ(fake.Calls(), want);
}

TEST(ServicesTest, AUnitNamedLikeAnOptionIsStillAName) {
  // As systemctl parses its command line: an unknown option before "--" fails the call.
  FakeSystemctl fake(R"(case "$1" in
  list-units) printf '%s\n' '-x.service loaded active running X' 'a.service loaded active running A' ;;
  show) shift
        while [ $# -gt 0 ]; do
          case "$1" in
            --) shift; break ;;
            --property=*) shift ;;
            -*) echo "unknown option $1" >&2; exit 1 ;;
            *) break ;;
          esac
        done
        for u in "$@"; do printf 'Id=%s\nDescription=D %s\nUnitFileState=enabled\n\n' "$u" "$u"; done ;;
esac
)");
  ServiceCatalog catalog;
  auto got = catalog.Collect(base::Context::Background());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(
      records::ToJson(**got),
      R"([{"name":"-x.service","status":"active","active":true,"enabled":true,"description":"D -x.service"},)"
      R"({"name":"a.service","status":"active","active":true,"enabled":true,"description":"D a.service"}])");
  // The facts were kept: the next collection lists only.
  const std::string listing = std::string(kListing) + "\n";
  catalog.Collect(base::Context::Background());
  EXPECT_EQ(fake.Calls(), listing +
                              "show --property=Id,Description,UnitFileState -- -x.service "
                              "a.service\n" +
                              listing);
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

TEST(ServicesTest, AKilledShowLeavesFactsEmptyAndIsAskedAgain) {
  FakeSystemctl fake(R"(case "$1" in
  list-units) printf 'a.service loaded active running A\nb.service loaded active running B\n' ;;
  show) if [ ! -e "$(dirname "$0")/fast" ]; then exec sleep 30; fi
        shift 3; for u in "$@"; do printf 'Id=%s\nDescription=d\nUnitFileState=static\n\n' "$u"; done ;;
esac
)");
  ServiceCatalog catalog;
  auto ctx = base::Context::Background().WithTimeout(3s);
  const auto start = std::chrono::steady_clock::now();
  auto got = catalog.Collect(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 2u);
  for (const r::ServiceInfo& s : **got) {
    EXPECT_EQ(s.Description, "") << s.Name;
    EXPECT_FALSE(s.Enabled) << s.Name;
    EXPECT_TRUE(s.Active) << s.Name;
  }
  // The failed ask is not kept: the next collection asks again and gets the facts.
  std::ofstream(fs::path(base::LookPath("systemctl").value()).parent_path() / "fast") << "";
  got = catalog.Collect(base::Context::Background());
  ASSERT_TRUE(got.ok() && got->has_value());
  for (const r::ServiceInfo& s : **got) {
    EXPECT_EQ(s.Description, "d") << s.Name;
    EXPECT_TRUE(s.Enabled) << s.Name;
  }
}

}  // namespace
}  // namespace tarnwick::collector
