/*
 * Tests the services probe and the pieces under it: the parsers for the systemctl listing and its
 * batched show output, the ServiceCatalog that runs systemctl and keeps unit facts, and the
 * ServicesProbe that reads the systemd manager over the bus and falls back to the catalog.
 * FakeSystemctl puts a shell script named systemctl on PATH and logs each invocation, so tests can
 * check exactly which children ran. FakeManager stands in for the bus client, recording every call
 * and the deadline it was given. BusRig joins a probe to a temporary host tree, that manager, a
 * capturing logger and a clock the test moves.
 */
#include "collector/probes/services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "base/logger.hpp"
#include "base/runner.hpp"
#include "records/json.hpp"
#include "support/test_support.hpp"
#include "systemd/bus.hpp"

using namespace std::chrono_literals;

namespace tarnwick::collector {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding a fake `systemctl` (none when `body` is empty), put first
// on PATH for the life of the object, or made the whole PATH with `only`. Every call is
// appended to calls.log.
class FakeSystemctl {
 public:
  // The directory name depends only on the process id, and PATH is process-wide, so only one
  // FakeSystemctl can be live at a time.
  explicit FakeSystemctl(const std::string& body, bool only = false) {
    dir_ = fs::temp_directory_path() / ("tarnwick-systemctl-" + std::to_string(::getpid()));
    // Clears a directory left by an earlier instance, so a stale calls.log cannot show up in
    // Calls().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With an empty body no script is written; together with `only` this leaves PATH with no
    // systemctl at all.
    if (!body.empty()) {
      const fs::path script = dir_ / "systemctl";
      // The logging line comes before `body`, so a call is recorded even when the body then exits
      // 1 or rejects its arguments.
      std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls.log").string()
                            << "'\n"
                            << body;
      ::chmod(script.c_str(), 0755);
    }
    // getenv may return null when PATH is unset; that case is kept as an empty string and restored
    // as an empty PATH.
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (only ? dir_.string() : dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Tests that expect no child at all compare this with an empty string, because no call ever
  // creates calls.log.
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

// The exact arguments the catalog passes for its listing, as "$*" writes them to calls.log, one
// per line.
const char* kListing = "list-units --type=service --all --no-pager --no-legend";

// Each listing line yields a name, its active-state column and whether that state is "active",
// compared without regard to case.
TEST(ServicesTest, ParsesTheListing) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ServiceLine> want;
  };
  // One byte over 64 KiB; the case below shows that such a line stops parsing, so the unit after
  // it is lost.
  const std::string longLine(64 * 1024 + 1, 'x');
  // A line needs at least four fields, after an optional leading marker field: one non-ASCII field
  // such as "●" or "×", or the ASCII "*".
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
  // The case name is streamed so a failing row identifies itself.
  for (const Case& c : cases) EXPECT_EQ(ParseServiceList(c.text), c.want) << c.name;
}

// Only "enabled" and "static" count as enabled, after surrounding whitespace is trimmed;
// "enabled-runtime", "alias", "indirect", "disabled" and empty output do not.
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

// Blocks are separated by blank lines and property order within a block does not matter.
// Descriptions are trimmed, and a block without Id is dropped even when it has other properties.
TEST(ServicesTest, ParsesBatchedShow) {
  const std::string text =
      "Id=a.service\nDescription=  A unit \nUnitFileState=enabled\n\n"
      "UnitFileState=static\nId=b.service\nDescription=B\n\n"
      "Id=c.service\nDescription=\nUnitFileState=indirect\n\n"
      "Description=no id\nUnitFileState=enabled\n";
  // c.service is kept with an empty description and not enabled because "indirect" does not count.
  const std::unordered_map<std::string, UnitFacts> want = {
      {"a.service", {"A unit", true}}, {"b.service", {"B", true}}, {"c.service", {"", false}}};
  EXPECT_EQ(ParseUnitFacts(text), want);
}

// Runs the whole systemctl path. Results keep the listing's order, and each unit's facts come from
// one show call.
TEST(ServicesTest, CollectsUnitsFromSystemctl) {
  FakeSystemctl fake(kUnits);
  auto got = CollectServices(base::Context::Background());
  // The result is a Result holding an optional list; the list is absent when nothing qualifies,
  // which is why there are two checks.
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  // three.service is dropped for having three fields. caps.service's description loses its spaces
  // and tab. gone.service's empty UnitFileState and rt.service's enabled-runtime both give enabled
  // false. nodesc.service has no show block, so it gets an empty description and is not enabled.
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

// The catalog keeps the facts from show and runs only the listing until the set of unit names
// changes or the last ask is a minute old.
TEST(ServicesTest, KeepsFactsUntilTheUnitsChangeOrAMinutePasses) {
  // The listing is read from a file next to the script, so the test can change it between
  // collections.
  FakeSystemctl fake(R"(list=$(dirname "$0")/list
case "$1" in
  list-units) cat "$list" ;;
  show) shift 3; for u in "$@"; do printf 'Id=%s\nDescription=D %s\nUnitFileState=enabled\n\n' "$u" "$u"; done ;;
esac
)");
  // LookPath finds the fake, whose directory is where the list file must go.
  const auto dir = fs::path(base::LookPath("systemctl").value()).parent_path();
  const auto list = [&](const char* text) { std::ofstream(dir / "list") << text; };
  // The catalog takes the clock as a function, so moving `t` is the only way time passes in this
  // test.
  auto t = ServiceCatalog::Clock::time_point{} + 1h;
  ServiceCatalog catalog([&] { return t; });
  // Returns an empty string on failure, so the comparison after it fails instead of dereferencing
  // an empty result.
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

  // First collection: no facts are held yet, so the listing is followed by a show for both units.
  list("a.service loaded active running A\nb.service loaded failed failed B\n");
  EXPECT_EQ(collect(), ab);
  std::string want = listing + showAB;
  EXPECT_EQ(fake.Calls(), want);

  // Same units, new states, 59 s later: one child; states follow the listing.
  t += 59s;
  // The order and the states come from the new listing, while the descriptions and enabled flags
  // come from the kept facts.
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
  // The show after a new unit names every listed unit, not just the new one.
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

// The fake's show rejects any dash-led argument before "--", so this only passes if the catalog
// puts "--" before the unit names.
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
  // The default catalog uses the real clock; both collections finish well inside a minute, so the
  // second one keeps the facts.
  ServiceCatalog catalog;
  auto got = catalog.Collect(base::Context::Background());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(
      records::ToJson(**got),
      R"([{"name":"-x.service","status":"active","active":true,"enabled":true,"description":"D -x.service"},)"
      R"({"name":"a.service","status":"active","active":true,"enabled":true,"description":"D a.service"}])");
  // The facts were kept: the next collection lists only.
  const std::string listing = std::string(kListing) + "\n";
  // The second collection's result is ignored; only the children it runs matter.
  catalog.Collect(base::Context::Background());
  EXPECT_EQ(fake.Calls(), listing +
                              "show --property=Id,Description,UnitFileState -- -x.service "
                              "a.service\n" +
                              listing);
}

// PATH is only the empty fake directory, so systemctl cannot be found. That gives an absent list,
// not an error.
TEST(ServicesTest, MissingSystemctlIsANullListWithoutError) {
  FakeSystemctl none("", /*only=*/true);
  ASSERT_FALSE(base::LookPath("systemctl").has_value());
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

// Every call exits 1, so the listing itself fails and the collection returns an error.
TEST(ServicesTest, FailingListingIsAnError) {
  FakeSystemctl fake("exit 1\n");
  auto got = CollectServices(base::Context::Background());
  EXPECT_FALSE(got.ok());
}

// No line qualifies, so the result is an absent list rather than an empty one, and no show is
// needed.
TEST(ServicesTest, NoQualifyingLineIsANullList) {
  FakeSystemctl fake("case \"$1\" in list-units) echo 'only three fields' ;; esac\n");
  auto got = CollectServices(base::Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

// Until the "fast" file exists, show execs sleep, which replaces the shell; ending the child ends
// the sleep.
TEST(ServicesTest, AKilledShowLeavesFactsEmptyAndIsAskedAgain) {
  FakeSystemctl fake(R"(case "$1" in
  list-units) printf 'a.service loaded active running A\nb.service loaded active running B\n' ;;
  show) if [ ! -e "$(dirname "$0")/fast" ]; then exec sleep 30; fi
        shift 3; for u in "$@"; do printf 'Id=%s\nDescription=d\nUnitFileState=static\n\n' "$u"; done ;;
esac
)");
  ServiceCatalog catalog;
  // The 3 s deadline must cut the 30 s sleep short; the bound below allows for slow machines.
  auto ctx = base::Context::Background().WithTimeout(3s);
  const auto start = std::chrono::steady_clock::now();
  auto got = catalog.Collect(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(got.ok());
  // The listing ran before the deadline, so both units are reported. The facts are empty: no
  // description and not enabled. Active still comes from the listing.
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

// ---- over the system bus ---------------------------------------------------------------

TEST(ServicesBusTest, OrdersAsListUnits) {
  // ListUnitsBefore sets the order in which the bus probe returns units.
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  // strcasecmp folds to lower case: "_" (0x5f) comes before any letter, "-" (0x2d) and "\"
  // (0x5c) before letters too; names equal but for case fall back to their bytes.
  const Case cases[] = {
      {"_x.service", "A.service", true},
      {"A.service", "_x.service", false},
      {"a.service", "B.service", true},
      {"B.service", "a.service", false},
      {"A.service", "a.service", true},
      {"a.service", "A.service", false},
      {"foo-bar.service", "foo@x.service", true},
      {"foo\\x2dbar.service", "foo-bar.service", false},
      {"ab.service", "abc.service", true},
      {"getty@tty1.service", "getty@tty10.service", true},
      {"x.service", "x.service", false},
  };
  // Both names are streamed so a failing pair identifies itself.
  for (const Case& c : cases) {
    EXPECT_EQ(ListUnitsBefore(c.a, c.b), c.before) << c.a << " vs " << c.b;
  }
}

// A manager answering from a table; counts its calls and keeps the time each was given.
class FakeManager : public systemd::ManagerClient {
 public:
  // Rows returned by ListServices, in the manager's own order.
  std::vector<systemd::UnitRow> rows;
  std::unordered_map<std::string, std::string> states;  // by object path
  // When set, the matching call returns this error instead of data.
  std::optional<base::Error> listError, statesError;
  int lists = 0, prefetches = 0;
  std::vector<std::vector<std::string>> asked;  // the paths of each UnitFileStates call
  // The remaining deadline each call saw, in call order across both methods.
  std::vector<base::Context::Clock::duration> budgets;

  // Counts calls; ServicesBusTest checks that Begin calls this only where systemd runs.
  void Prefetch() override { ++prefetches; }
  base::Result<std::vector<systemd::UnitRow>> ListServices(const base::Context& ctx) override {
    ++lists;
    // A context with no deadline is recorded as the largest duration, so a check against
    // kBusBudget fails for it.
    budgets.push_back(ctx.Remaining().value_or(base::Context::Clock::duration::max()));
    if (listError) return *listError;
    return rows;
  }
  // Answers one slot per path, in order; a path missing from `states` gives nullopt.
  base::Result<std::vector<std::optional<std::string>>> UnitFileStates(
      const base::Context& ctx, const std::vector<std::string>& paths) override {
    asked.push_back(paths);
    budgets.push_back(ctx.Remaining().value_or(base::Context::Clock::duration::max()));
    if (statesError) return *statesError;
    std::vector<std::optional<std::string>> out;
    for (const std::string& p : paths) {
      auto it = states.find(p);
      out.push_back(it == states.end() ? std::nullopt : std::optional(it->second));
    }
    return out;
  }
};

// The object path is built from the name, matching the keys used in FakeManager::states.
systemd::UnitRow Row(const std::string& name, const std::string& active,
                     const std::string& description) {
  // UnitRow's field order here is name, description, active state, object path.
  return systemd::UnitRow{name, description, active, "/unit/" + name};
}

// A probe on a host tree with or without /run/systemd/system, a fake manager, a clock the
// test moves and the log lines it wrote.
struct BusRig {
  testing::TempDir root;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::vector<std::string> lines;
  ServiceCatalog::Clock::time_point t = ServiceCatalog::Clock::time_point{} + 1h;
  std::unique_ptr<ServicesProbe> probe;

  explicit BusRig(bool systemd = true) {
    // Whether systemd counts as running depends only on this directory under the host root.
    if (systemd) fs::create_directories(root.path() / "run/systemd/system");
    // Every log line goes into `lines`, for Logged() to compare.
    auto log =
        std::make_shared<base::Logger>([this](std::string_view line) { lines.emplace_back(line); });
    // The probe gets the host tree, the shared fake manager, the logger and a clock reading `t`,
    // so the test can move time through the rig.
    probe = std::make_unique<ServicesProbe>(base::HostFs(root.path().string()), manager, log,
                                            [this] { return t; });
  }
  // Renders a result as "error: " plus the message, "null" for an absent list, or the JSON list,
  // so each outcome compares as one string.
  std::string Collect() {
    auto got = probe->Collect(base::Context::Background());
    if (!got.ok()) return "error: " + got.error().message;
    return got->has_value() ? records::ToJson(**got) : "null";
  }
  // The log lines without their time stamps.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      const size_t from = l.find(" level=") + 1;
      out.push_back(l.substr(from, l.find_last_not_of('\n') + 1 - from));
    }
    return out;
  }
};

// The kUnits fake is on PATH only to prove that nothing runs it while the bus answers.
TEST(ServicesBusTest, ReadsTheManagerWithoutAChild) {
  FakeSystemctl fake(kUnits);
  // The results are sorted by ListUnitsBefore, not by this row order.
  BusRig rig;
  // The manager's own order, which is not the listing's.
  rig.manager->rows = {
      Row("ssh.service", "active", "OpenBSD Secure Shell server"),
      Row("getty@tty1.service", "active", "Getty on tty1"),
      Row("Upper.service", "ACTIVE", "  padded \"quoted\" caf\u00e9\t"),
      Row("_under.service", "inactive", "Under"),
      Row("gone.service", "inactive", "gone.service"),
      Row("nginx.service", "failed", "A high performance web server"),
      Row("rt.service", "active", "Runtime"),
      Row("sys-dev\\x2dblock.service", "active", "Escaped"),
  };
  // sys-dev\x2dblock.service has no entry, so its state is nullopt. With "masked",
  // "enabled-runtime" and "", it gives enabled false. "static" counts as enabled.
  rig.manager->states = {{"/unit/ssh.service", "enabled"},
                         {"/unit/getty@tty1.service", "enabled"},
                         {"/unit/Upper.service", "static"},
                         {"/unit/_under.service", "disabled"},
                         {"/unit/gone.service", ""},
                         {"/unit/nginx.service", "masked"},
                         {"/unit/rt.service", "enabled-runtime"}};
  // Upper.service follows sys-dev\x2dblock.service because case is folded: "u" sorts after "s".
  // Its description loses the leading spaces and the trailing tab, but keeps the quotes and the é.
  EXPECT_EQ(
      rig.Collect(),
      "["
      R"({"name":"_under.service","status":"inactive","active":false,"enabled":false,"description":"Under"},)"
      R"({"name":"getty@tty1.service","status":"active","active":true,"enabled":true,"description":"Getty on tty1"},)"
      R"({"name":"gone.service","status":"inactive","active":false,"enabled":false,"description":"gone.service"},)"
      R"({"name":"nginx.service","status":"failed","active":false,"enabled":false,"description":"A high performance web server"},)"
      R"({"name":"rt.service","status":"active","active":true,"enabled":false,"description":"Runtime"},)"
      R"({"name":"ssh.service","status":"active","active":true,"enabled":true,"description":"OpenBSD Secure Shell server"},)"
      R"({"name":"sys-dev\\x2dblock.service","status":"active","active":true,"enabled":false,"description":"Escaped"},)"
      R"({"name":"Upper.service","status":"ACTIVE","active":true,"enabled":true,"description":"padded \"quoted\" café"})"
      "]");
  // No child ran, and all eight object paths went to the manager in one UnitFileStates call.
  EXPECT_EQ(fake.Calls(), "");
  ASSERT_EQ(rig.manager->asked.size(), 1u);
  EXPECT_EQ(rig.manager->asked[0].size(), 8u);
  // One second for the bus in all, whatever the collection's own deadline.
  ASSERT_FALSE(rig.manager->budgets.empty());
  // Every call, the listing and the states batch alike, saw at most kBusBudget of remaining time.
  for (auto b : rig.manager->budgets) EXPECT_LE(b, ServicesProbe::kBusBudget);
  EXPECT_EQ(rig.Logged(),
            std::vector<std::string>{"level=INFO msg=\"services read over the system bus\""});

  // No rows: an absent list, as an empty systemctl listing gives.
  rig.manager->rows.clear();
  // No rows gives an absent list, the same as the systemctl path gives for an empty listing.
  EXPECT_EQ(rig.Collect(), "null");
}

// The bus path keeps unit-file states by the same rules as the catalog keeps its facts.
TEST(ServicesBusTest, KeepsStatesUntilTheUnitsChangeOrAMinutePasses) {
  BusRig rig;
  rig.manager->rows = {Row("a.service", "active", "A"), Row("b.service", "failed", "B")};
  rig.manager->states = {{"/unit/a.service", "enabled"}, {"/unit/b.service", "static"}};
  const std::string ab =
      R"([{"name":"a.service","status":"active","active":true,"enabled":true,"description":"A"},)"
      R"({"name":"b.service","status":"failed","active":false,"enabled":true,"description":"B"}])";
  EXPECT_EQ(rig.Collect(), ab);
  EXPECT_EQ(rig.manager->asked.size(), 1u);

  // Same units 59 s later: states kept, even though the manager's changed.
  rig.t += 59s;
  // The change is not seen until the kept states expire.
  rig.manager->states["/unit/a.service"] = "disabled";
  EXPECT_EQ(rig.Collect(), ab);
  EXPECT_EQ(rig.manager->asked.size(), 1u);

  // A minute since the ask: asked again.
  rig.t += 1s;
  rig.Collect();
  EXPECT_EQ(rig.manager->asked.size(), 2u);

  // A unit appears: asked again at once, for every unit.
  rig.manager->rows.push_back(Row("c.service", "active", "C"));
  rig.Collect();
  ASSERT_EQ(rig.manager->asked.size(), 3u);
  EXPECT_EQ(rig.manager->asked[2],
            (std::vector<std::string>{"/unit/a.service", "/unit/b.service", "/unit/c.service"}));
  // The set of names is unchanged and the states are fresh, so no new ask is made.
  rig.Collect();
  EXPECT_EQ(rig.manager->asked.size(), 3u);

  // A failed batch leaves every unit disabled and is asked again next time.
  rig.manager->rows.pop_back();
  // The failed batch becomes the fourth ask and is not kept; every unit reads as not enabled.
  rig.manager->statesError = base::Error{"system bus: reading UnitFileState: timed out", ETIMEDOUT};
  EXPECT_EQ(
      rig.Collect(),
      R"([{"name":"a.service","status":"active","active":true,"enabled":false,"description":"A"},)"
      R"({"name":"b.service","status":"failed","active":false,"enabled":false,"description":"B"}])");
  rig.manager->statesError.reset();
  // The fifth ask succeeds. a.service is now not enabled because its state was changed to
  // "disabled" earlier; b.service's "static" counts as enabled.
  EXPECT_EQ(
      rig.Collect(),
      R"([{"name":"a.service","status":"active","active":true,"enabled":false,"description":"A"},)"
      R"({"name":"b.service","status":"failed","active":false,"enabled":true,"description":"B"}])");
  EXPECT_EQ(rig.manager->asked.size(), 5u);
}

// In these cases the probe falls back to a catalog of its own, and the fallback is logged once
// however many collections follow.
TEST(ServicesBusTest, FallsBackToSystemctlAndSaysSoOnce) {
  struct Case {
    const char* name;
    bool systemd;
    std::optional<base::Error> listError;
    // Zero without systemd because the manager is never asked. Two with a bus error because the
    // bus is tried again on each collection before falling back.
    int lists;  // calls the manager gets over two collections
    std::string logged;
  };
  const Case cases[] = {
      {"no systemd", false, std::nullopt, 0,
       R"(level=INFO msg="services read through systemctl" reason="no systemd: /run/systemd/system is absent")"},
      {"bus refuses", true, base::Error{"system bus: connecting: connection refused", ECONNREFUSED},
       2,
       R"(level=WARN msg="services read through systemctl" reason="system bus: connecting: connection refused")"},
      {"no manager on the bus", true,
       base::Error{"system bus: ListUnitsByPatterns: The name is not activatable", EHOSTDOWN}, 2,
       R"(level=WARN msg="services read through systemctl" reason="system bus: ListUnitsByPatterns: The name is not activatable")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl fake(kUnits);
    BusRig rig(c.systemd);
    rig.manager->rows = {Row("a.service", "active", "A")};
    rig.manager->listError = c.listError;
    // A separate catalog gives the expected result and the children a catalog runs for its first
    // collection.
    ServiceCatalog systemctl;
    auto want = systemctl.Collect(base::Context::Background());
    ASSERT_TRUE(want.ok() && want->has_value());
    const std::string calls = fake.Calls();
    // Asked ahead only where systemd runs.
    rig.probe->Begin();
    EXPECT_EQ(rig.manager->prefetches, c.systemd ? 1 : 0);
    EXPECT_EQ(rig.Collect(), records::ToJson(**want));
    EXPECT_EQ(rig.Collect(), records::ToJson(**want));
    // The same children as the catalog's own: a listing each time, the show kept.
    const std::string twice = calls + calls + kListing + "\n";
    EXPECT_EQ(fake.Calls(), twice);
    EXPECT_EQ(rig.manager->lists, c.lists);
    EXPECT_EQ(rig.Logged(), std::vector<std::string>{c.logged});
    // Without systemd the bus is never tried, so there is nothing to recover.
    if (!c.systemd) continue;

    // The bus answers again: said once, and no child from then on.
    rig.manager->listError.reset();
    rig.Collect();
    rig.Collect();
    EXPECT_EQ(fake.Calls(), twice);
    EXPECT_EQ(rig.Logged(),
              (std::vector<std::string>{c.logged,
                                        R"(level=INFO msg="services read over the system bus")"}));
  }
}

// Unlike refused connections in the test above, this timeout does not fall back to systemctl: the
// collection fails, prefixed "services: ", and is logged once.
TEST(ServicesBusTest, ASilentManagerFailsTheCollectionWithoutAChild) {
  FakeSystemctl fake(kUnits);
  BusRig rig;
  rig.manager->listError = base::Error{"system bus: ListUnitsByPatterns: timed out", ETIMEDOUT};
  EXPECT_EQ(rig.Collect(), "error: services: system bus: ListUnitsByPatterns: timed out");
  EXPECT_EQ(rig.Collect(), "error: services: system bus: ListUnitsByPatterns: timed out");
  EXPECT_EQ(fake.Calls(), "");
  EXPECT_EQ(
      rig.Logged(),
      std::vector<std::string>{
          R"(level=WARN msg="system bus did not answer, services left out" error="system bus: ListUnitsByPatterns: timed out")"});
  // A collection that has already ended asks nobody.
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(rig.probe->Collect(ended).ok());
  EXPECT_EQ(rig.manager->lists, 2);
}

}  // namespace
}  // namespace tarnwick::collector
