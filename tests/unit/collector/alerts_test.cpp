/*
 * Checks the alert rules: EvaluateAlertsAt turns a Snapshot and a set of Thresholds into an
 * ordered list of alerts, each stamped with the given time, and it gives no list at all when
 * nothing fires. EvaluateAlertSet builds the same list, adds a subject per alert and an opt-in
 * rule for failed services. Small builders fill in only the snapshot fields a rule reads.
 * Table-driven cases each change one default Snapshot, then compare level, type, message, value
 * and timestamp position by position.
 */
#include "collector/alerts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace r = tarnwick::records;
using tarnwick::collector::EvaluateAlertsAt;
using tarnwick::collector::Snapshot;
using tarnwick::config::Thresholds;

// The shipped defaults, spelled out so the cases read on their own.
Thresholds defaults() {
  Thresholds t;
  t.CPUWarningPercent = 90;
  t.MemoryWarningPercent = 90;
  t.SwapWarningPercent = 80;
  t.DiskWarningPercent = 90;
  t.DiskCriticalPercent = 95;
  // The load limit is cores times this multiplier: with 4 cores it is 8.0, and only a one-minute
  // load strictly above that fires.
  t.LoadWarningMultiplier = 2;
  t.PingLatencyWarningMs = 200;
  t.ProcessCPUWarningPercent = 80;
  return t;
}

// A fixed instant is passed to every evaluation so that each CreatedAt can be compared as text.
const r::Time kAt = r::Time(std::chrono::seconds(1705305600));  // 2024-01-15T08:00:00Z

// Expected alert; value goes through describe, so both the variant alternative and the number must
// match.
struct Want {
  std::string level;
  std::string type;
  std::string message;
  r::Any value;
};

r::DiskInfo disk(const char* mount, double pct) {
  r::DiskInfo d;
  d.MountPoint = mount;
  d.UsagePercent = pct;
  return d;
}

// Name is the same for every target; the alert messages quote Host.
r::PingTargetResult target(const char* host, const char* status, double latency) {
  r::PingTargetResult t;
  t.Name = "target";
  t.Host = host;
  t.Status = status;
  t.LatencyMs = latency;
  return t;
}

r::PortInfo port(const char* name, int32_t number, bool enabled, const char* status) {
  r::PortInfo p;
  p.Name = name;
  p.Port = number;
  p.Enabled = enabled;
  p.Status = status;
  return p;
}

r::ProcessTopEntry top(int32_t pid, const char* name, double cpu) {
  r::ProcessTopEntry e;
  e.PID = pid;
  e.Name = name;
  e.CPUPercent = cpu;
  return e;
}

// Tags the alternative, so int64_t 22 and double 22.0 differ; every other alternative, monostate
// included, reads "none".
std::string describe(const r::Any& v) {
  if (std::holds_alternative<double>(v)) return "double " + fmt::format("{}", std::get<double>(v));
  if (std::holds_alternative<int64_t>(v)) return "int " + std::to_string(std::get<int64_t>(v));
  return "none";
}

// Each case starts from a fresh default Snapshot, and want lists alerts in the exact order they
// must come out.
TEST(EvaluateAlerts, EachRuleAtItsEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> setup;
    std::vector<Want> want;
  } cases[] = {
      {"nothing fires", [](Snapshot&) {}, {}},
      {"cpu exactly at threshold",
       [](Snapshot& s) { s.CPU.UsagePercent = 90; },
       {{"warning", "cpu_usage", "CPU usage is above 90%", 90.0}}},
      {"cpu just below", [](Snapshot& s) { s.CPU.UsagePercent = 89.99; }, {}},
      {"cpu not a number", [&](Snapshot& s) { s.CPU.UsagePercent = nan; }, {}},
      {"memory at threshold",
       [](Snapshot& s) { s.Memory.UsagePercent = 93.5; },
       {{"warning", "memory_usage", "Memory usage is above 90%", 93.5}}},
      {"swap with swap present",
       [](Snapshot& s) {
         // Swap alerts need SwapTotalBytes above zero; the next case shows that even 100% is
         // ignored without it.
         s.Memory.SwapUsagePercent = 80;
         s.Memory.SwapTotalBytes = 1024;
       },
       {{"warning", "swap_usage", "Swap usage is above 80%", 80.0}}},
      {"swap 100 without swap", [](Snapshot& s) { s.Memory.SwapUsagePercent = 100; }, {}},
      {"disk at critical gives one critical",
       [](Snapshot& s) { s.Disks.Disks = std::vector<r::DiskInfo>{disk("/", 95)}; },
       {{"critical", "disk_usage_critical", "Disk usage on / is above 95%", 95.0}}},
      {"disk just below critical",
       [](Snapshot& s) { s.Disks.Disks = std::vector<r::DiskInfo>{disk("/", 94.99)}; },
       {{"warning", "disk_usage", "Disk usage on / is above 90%", 94.99}}},
      {"disks in list order",
       [](Snapshot& s) {
         // Each disk gives at most one alert, with critical taking the place of warning; /ok at
         // 10% gives none, and output follows list order.
         s.Disks.Disks =
             std::vector<r::DiskInfo>{disk("/data", 91), disk("/ok", 10), disk("/", 99)};
       },
       {{"warning", "disk_usage", "Disk usage on /data is above 90%", 91.0},
        {"critical", "disk_usage_critical", "Disk usage on / is above 95%", 99.0}}},
      {"load exactly at the limit",
       [](Snapshot& s) {
         // Here 4 cores × 2 makes the limit 8.0, and a load equal to it does not fire, unlike CPU,
         // which fires at exactly 90.
         s.CPU.Cores = 4;
         s.CPU.LoadAverage.OneMinute = 8.0;
       },
       {}},
      {"load above the limit",
       [](Snapshot& s) {
         s.CPU.Cores = 4;
         s.CPU.LoadAverage.OneMinute = 8.01;
       },
       {{"warning", "high_load", "Load average (1m) is above 8.0", 8.01}}},
      {"load without cores", [](Snapshot& s) { s.CPU.LoadAverage.OneMinute = 50; }, {}},
      {"internet offline",
       [](Snapshot& s) { s.Ping.InternetStatus = "offline"; },
       {{"critical", "internet_offline", "Internet appears to be offline", std::monostate{}}}},
      {"internet degraded", [](Snapshot& s) { s.Ping.InternetStatus = "degraded"; }, {}},
      {"slow online target",
       [](Snapshot& s) {
         // The message rounds 250.26 to one decimal (250.3 ms), but Value keeps the full reading.
         s.Ping.Targets = std::vector<r::PingTargetResult>{target("1.1.1.1", "online", 250.26)};
       },
       {{"warning", "ping_high_latency", "Ping latency to 1.1.1.1 is high (250.3 ms)", 250.26}}},
      {"latency exactly at threshold",
       [](Snapshot& s) {
         s.Ping.Targets = std::vector<r::PingTargetResult>{target("1.1.1.1", "online", 200)};
       },
       {}},
      {"offline target with any latency",
       [](Snapshot& s) {
         // Only online targets are checked for latency, so 900 ms on an offline one raises
         // nothing.
         s.Ping.Targets = std::vector<r::PingTargetResult>{target("1.1.1.1", "offline", 900)};
       },
       {}},
      {"closed enabled port",
       [](Snapshot& s) {
         // Port alerts carry the port number as int64_t, not as a double.
         s.Ports.Ports = std::vector<r::PortInfo>{port("SSH", 22, true, "closed")};
       },
       {{"critical", "port_closed", "Monitored port SSH (22) is closed", int64_t{22}}}},
      {"closed disabled port",
       [](Snapshot& s) {
         s.Ports.Ports = std::vector<r::PortInfo>{port("SSH", 22, false, "closed")};
       },
       {}},
      {"busy process at threshold",
       [](Snapshot& s) {
         // 80 meets the threshold and fires, while 79.99 stays silent, so exactly one entry is
         // expected.
         s.Top.TopCPU = std::vector<r::ProcessTopEntry>{top(1234, "nginx", 80), top(9, "x", 79.99)};
       },
       {{"warning", "process_high_cpu", "Process nginx (PID 1234) CPU usage is above 80%", 80.0}}},
      {"rule order across sections",
       [](Snapshot& s) {
         // Sections are set in reverse here; the output still follows the rule order: cpu,
         // internet, port, process.
         s.Top.TopCPU = std::vector<r::ProcessTopEntry>{top(7, "p", 99)};
         s.Ports.Ports = std::vector<r::PortInfo>{port("Web", 80, true, "closed")};
         s.Ping.InternetStatus = "offline";
         s.CPU.UsagePercent = 95;
       },
       {{"warning", "cpu_usage", "CPU usage is above 90%", 95.0},
        {"critical", "internet_offline", "Internet appears to be offline", std::monostate{}},
        {"critical", "port_closed", "Monitored port Web (80) is closed", int64_t{80}},
        {"warning", "process_high_cpu", "Process p (PID 7) CPU usage is above 80%", 99.0}}},
  };
  for (const auto& c : cases) {
    Snapshot s;
    c.setup(s);
    const auto got = EvaluateAlertsAt(s, defaults(), kAt);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;  // absent (null), not []
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& a = (*got)[i];
      const auto& w = c.want[i];
      EXPECT_EQ(a.Level, w.level) << c.name << " #" << i;
      EXPECT_EQ(a.Type, w.type) << c.name << " #" << i;
      EXPECT_EQ(a.Message, w.message) << c.name << " #" << i;
      EXPECT_EQ(describe(a.Value), describe(w.value)) << c.name << " #" << i;
      EXPECT_EQ(a.CreatedAt.Text(), "2024-01-15T08:00:00Z") << c.name << " #" << i;
    }
  }
}

// With usage 100, one core and load 100, both the CPU and the load rule fire for every threshold
// listed, since the largest is 99.95, so exactly two alerts come out with CPU first.
TEST(EvaluateAlerts, ThresholdTextsRoundLikePrintf) {
  // Exact binary ties go to even under printf; the messages must agree with it.
  const double thresholds[] = {0.5, 1.5, 2.5, 89.5, 90.5, 99.95, 12.345};
  for (double t : thresholds) {
    Thresholds th = defaults();
    th.CPUWarningPercent = t;
    Snapshot s;
    s.CPU.UsagePercent = 100;
    s.CPU.Cores = 1;
    s.CPU.LoadAverage.OneMinute = 100;
    th.LoadWarningMultiplier = t;
    const auto got = EvaluateAlertsAt(s, th, kAt);
    ASSERT_TRUE(got && got->size() == 2) << t;
    char want0[64];
    char want1[64];
    // Expected texts come from snprintf itself, so under ties-to-even 0.5, 1.5 and 2.5 must read
    // "above 0%", "above 2%" and "above 2%".
    std::snprintf(want0, sizeof want0, "CPU usage is above %.0f%%", t);
    std::snprintf(want1, sizeof want1, "Load average (1m) is above %.1f", t);
    EXPECT_EQ((*got)[0].Message, want0) << t;
    EXPECT_EQ((*got)[1].Message, want1) << t;
  }
}

// The same snapshot evaluated at two instants gives equal messages but CreatedAt values 10 s
// apart, so the stamp comes only from the argument.
TEST(EvaluateAlerts, EachEvaluationStampsItsOwnTime) {
  Snapshot s;
  s.CPU.UsagePercent = 95;
  const auto first = EvaluateAlertsAt(s, defaults(), kAt);
  const auto second = EvaluateAlertsAt(s, defaults(), kAt + std::chrono::seconds(10));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at(0).CreatedAt.Text(), "2024-01-15T08:00:00Z");
  EXPECT_EQ(second->at(0).CreatedAt.Text(), "2024-01-15T08:00:10Z");
  EXPECT_EQ(first->at(0).Message, second->at(0).Message);
}

}  // namespace

namespace {

// Only Name and Status are set; the failed-service rule reads Status.
r::ServiceInfo service(const char* name, const char* status) {
  r::ServiceInfo s;
  s.Name = name;
  s.Status = status;
  return s;
}

}  // namespace

// A single snapshot trips every subject-bearing rule at once; the two cases differ only in whether
// the failed-service rule is switched on.
TEST(EvaluateAlertSet, SubjectsAndTheOptInServiceRule) {
  using tarnwick::collector::AlertRules;
  using tarnwick::collector::EvaluateAlertSet;
  Snapshot s;
  s.Disks.Disks = std::vector<r::DiskInfo>{disk("/srv", 91), disk("/", 99)};
  s.Ping.Targets = std::vector<r::PingTargetResult>{target("1.1.1.1", "online", 250)};
  s.Ports.Ports = std::vector<r::PortInfo>{port("SSH", 22, true, "closed")};
  s.Top.TopCPU = std::vector<r::ProcessTopEntry>{top(1234, "nginx", 85)};
  s.Services.Services = std::vector<r::ServiceInfo>{service("ssh.service", "running"),
                                                    service("db.service", "failed")};
  s.CPU.UsagePercent = 95;

  struct Case {
    const char* name;
    bool failedServices;
    std::vector<std::string> want;  // rule|label|subject per alert
  } cases[] = {
      {"services off by default",
       false,
       {"cpu_usage||", "disk_usage|mount_point|/srv", "disk_usage|mount_point|/",
        "ping_high_latency|target|1.1.1.1", "port_closed|port|SSH (22)",
        "process_high_cpu|process|nginx (PID 1234)"}},
      {"failed units when asked",
       true,
       {"cpu_usage||", "disk_usage|mount_point|/srv", "disk_usage|mount_point|/",
        "ping_high_latency|target|1.1.1.1", "port_closed|port|SSH (22)",
        "process_high_cpu|process|nginx (PID 1234)", "service_failed|service|db.service"}},
  };
  for (const auto& c : cases) {
    // Aggregate order: the thresholds first, then the flag that enables the failed-service rule.
    AlertRules rules{defaults(), c.failedServices};
    const auto set = EvaluateAlertSet(s, rules, kAt);
    ASSERT_TRUE(set.Alerts) << c.name;
    // Subjects line up index by index with Alerts, one per alert; cpu_usage has an empty label and
    // value.
    ASSERT_EQ(set.Alerts->size(), set.Subjects.size()) << c.name;
    std::vector<std::string> got;
    for (const auto& a : set.Subjects) got.push_back(a.Rule + "|" + a.Label + "|" + a.Value);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.failedServices) {
      // The service rule runs after the others, so its alert is last; it is critical and carries
      // no value.
      const auto& last = set.Alerts->back();
      EXPECT_EQ(last.Level, "critical");
      EXPECT_EQ(last.Type, "service_failed");
      EXPECT_EQ(last.Message, "Service db.service has failed");
      EXPECT_TRUE(std::holds_alternative<std::monostate>(last.Value));
    }
    // The served list is the one EvaluateAlertsAt gives without the service rule.
    if (!c.failedServices) {
      // With the service rule off, the set holds exactly as many alerts as EvaluateAlertsAt
      // returns for the same inputs.
      EXPECT_EQ(set.Alerts->size(), EvaluateAlertsAt(s, defaults(), kAt)->size()) << c.name;
    }
  }
}
