// Hold, flap and escalation of the tracker, and the rate limit, on fed instants.
#include "notify/tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/notifier.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::notify::ActiveAlert;
using tarnwick::notify::Event;
using tarnwick::notify::EventKind;
using tarnwick::notify::KindName;
using tarnwick::notify::RateLimit;
using tarnwick::notify::Tracker;
namespace r = tarnwick::records;

// Steps give their instants as second offsets from this base.
const r::Time kT0 = r::Time(std::chrono::seconds(1705305600));

ActiveAlert disk(const std::string& level, const std::string& mount = "/") {
  return {"disk_usage", level == "critical" ? "disk_usage_critical" : "disk_usage",
          level,        "Disk usage on " + mount,
          96.0,         "mount_point",
          mount};
}

// Empty subject fields, unlike disk(), whose mount point makes each mount a separate alert.
ActiveAlert cpu() { return {"cpu_usage", "cpu_usage", "warning", "CPU", 91.0, "", ""}; }

// One observation: the active set at a second offset from kT0.
struct Step {
  int at;
  std::vector<ActiveAlert> active;
};

// "firing cpu_usage@0" style lines: kind, type, and the Since offset in seconds.
std::vector<std::string> run(Tracker& t, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    for (const Event& ev : t.Observe(s.active, kT0 + std::chrono::seconds(s.at))) {
      std::string line = std::string(KindName(ev.Kind)) + " " + ev.Alert.Type + " " +
                         ev.Alert.Level + "@" + std::to_string((ev.Since - kT0) / 1s);
      if (ev.Ended) line += " ended@" + std::to_string((*ev.Ended - kT0) / 1s);
      out.push_back(line);
    }
  }
  return out;
}

struct Case {
  const char* name;
  int hold;
  std::vector<Step> steps;
  std::vector<std::string> want;
};

// Traces with hold 10: cpu seen from 0 fires at the step at 10 with Since 0; missing from 20, it
// resolves at 30 with end 20, the first instant it was gone. Flapping never stays 10 seconds
// either way, so nothing is sent. Critical from 12 falls back at 18, so only critical held from 20
// escalates at 30, keeping Since 0. The step at 3 after 10 counts as 10, so cpu fires at 15 after
// its 5-second hold, with Since 10.
TEST(Tracker, HoldFlapEscalation) {
  const std::vector<Case> cases = {
      {"fires once held, resolves once gone for the hold",
       10,
       {{0, {cpu()}}, {5, {cpu()}}, {10, {cpu()}}, {15, {cpu()}}, {20, {}}, {25, {}}, {30, {}}},
       {"firing cpu_usage warning@0", "resolved cpu_usage warning@0 ended@20"}},
      {"a value flapping round the threshold sends nothing",
       10,
       {{0, {cpu()}}, {5, {}}, {8, {cpu()}}, {12, {}}, {16, {cpu()}}, {20, {}}, {40, {}}},
       {}},
      {"a firing alert that blinks out within the hold carries on",
       10,
       {{0, {cpu()}}, {10, {cpu()}}, {15, {}}, {20, {cpu()}}, {30, {cpu()}}},
       {"firing cpu_usage warning@0"}},
      {"zero hold fires and resolves on the next set",
       0,
       {{0, {cpu()}}, {1, {cpu()}}, {2, {}}},
       {"firing cpu_usage warning@0", "resolved cpu_usage warning@0 ended@2"}},
      {"warning held as critical is sent again, across the disk's two types",
       10,
       {{0, {disk("warning")}},
        {10, {disk("warning")}},
        {12, {disk("critical")}},
        {18, {disk("warning")}},
        {20, {disk("critical")}},
        {30, {disk("critical")}},
        {40, {disk("critical")}}},
       {"firing disk_usage warning@0", "escalated disk_usage_critical critical@0"}},
      {"two subjects of one rule are two alerts",
       0,
       {{0, {disk("warning", "/"), disk("warning", "/srv")}}, {1, {disk("warning", "/srv")}}},
       {"firing disk_usage warning@0", "firing disk_usage warning@0",
        "resolved disk_usage warning@0 ended@1"}},
      {"an instant going backwards counts as the last one",
       5,
       {{10, {cpu()}}, {3, {cpu()}}, {15, {cpu()}}},
       {"firing cpu_usage warning@10"}},
  };
  for (const auto& c : cases) {
    Tracker t(std::chrono::seconds(c.hold));
    EXPECT_EQ(run(t, c.steps), c.want) << c.name;
  }
}

// After an escalation the resolved event carries the critical type and WasCritical; a plain
// warning resolves with it false.
TEST(Tracker, ResolvedSaysWhetherCriticalWasAnnounced) {
  Tracker t(0s);
  t.Observe({disk("warning")}, kT0);
  t.Observe({disk("critical")}, kT0 + 1s);
  auto gone = t.Observe({}, kT0 + 2s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].WasCritical);
  EXPECT_EQ(gone[0].Alert.Type, "disk_usage_critical");

  Tracker w(0s);
  w.Observe({cpu()}, kT0);
  auto cleared = w.Observe({}, kT0 + 1s);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_FALSE(cleared[0].WasCritical);
}

// Only announced alerts are listed: cpu, held its 10 seconds, is; the disk alert, seen once, is
// not yet.
TEST(Tracker, FiringListsAnnouncedOnly) {
  Tracker t(10s);
  t.Observe({cpu()}, kT0);
  EXPECT_TRUE(t.Firing().empty());
  t.Observe({cpu(), disk("warning")}, kT0 + 10s);
  auto firing = t.Firing();
  ASSERT_EQ(firing.size(), 1u);
  EXPECT_EQ(firing[0].Alert.Type, "cpu_usage");
}

// Ten takes in the first 100 ms fill the 60-second window and the other 90 fail. A summary is
// allowed once per window: after one at 1s the next is refused at 60s, allowed at 61s, and
// SummaryFrom then reports 61s.
TEST(RateLimit, TenAMinuteAndOneSummary) {
  using Clock = tarnwick::notify::SteadyClock;
  const Clock::time_point t0{};
  RateLimit lim(10, 60s);
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += lim.Take(t0 + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(taken, 10);
  EXPECT_TRUE(lim.SummaryAllowed(t0 + 1s));
  lim.SummarySent(t0 + 1s);
  EXPECT_FALSE(lim.SummaryAllowed(t0 + 60s));
  EXPECT_TRUE(lim.SummaryAllowed(t0 + 61s));
  EXPECT_EQ(lim.SummaryFrom(), t0 + 61s);
  // The window slides: the first send leaves it a minute later, making room for one.
  EXPECT_FALSE(lim.Take(t0 + 59s));
  // The first take, at 0 ms, leaves the window at 60s, freeing one slot only, so a second take at
  // the same instant fails.
  EXPECT_TRUE(lim.Take(t0 + 60s));
  EXPECT_FALSE(lim.Take(t0 + 60s));
}

}  // namespace
