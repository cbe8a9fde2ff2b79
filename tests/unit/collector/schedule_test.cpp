#include "collector/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarnwick::collector::Schedule;
using tarnwick::collector::Task;
using namespace std::chrono_literals;

const Schedule::TimePoint T0{};  // the instant the first general collection ended

Schedule::TimePoint at(double seconds) {
  return T0 +
         std::chrono::duration_cast<Schedule::Duration>(std::chrono::duration<double>(seconds));
}

std::string name(std::optional<Task> t) {
  if (!t) return "-";
  switch (*t) {
    case Task::General:
      return "G";
    case Task::Ping:
      return "P";
    case Task::Ports:
      return "O";
  }
  return "?";
}

// Takes everything pending at `now`, in the order the schedule hands it out.
std::string drain(Schedule& s, Schedule::TimePoint now) {
  std::string out;
  while (auto t = s.Take(now)) out += name(t);
  return out;
}

TEST(Schedule, FirstTicksComeOneIntervalAfterStart) {
  Schedule s(T0, 10, 60, 30);
  EXPECT_EQ(drain(s, at(0)), "");
  EXPECT_EQ(drain(s, at(9.999)), "");
  EXPECT_EQ(s.NextDue(), at(10));
  EXPECT_EQ(drain(s, at(10)), "G");
  EXPECT_EQ(s.NextDue(), at(20));
  EXPECT_EQ(drain(s, at(29.9)), "G");
  EXPECT_EQ(drain(s, at(30)), "GO");  // both on the 30 s grid line
  EXPECT_EQ(drain(s, at(60)), "GPO");
}

TEST(Schedule, AtMostOnePendingTickAndMissedPeriodsDropped) {
  struct Case {
    const char* name;
    double busyUntil;  // the loop was busy from the start until then
    std::string wantThen;
    double wantNextDue;
  } cases[] = {
      {"busy past one period", 15, "G", 20},
      {"busy past many periods", 55, "G", 60},
      {"busy to exactly a grid line", 40, "G", 50},
  };
  for (const auto& c : cases) {
    Schedule s(T0, 10, 3600, 3600);
    // One tick delivered however many grid lines passed; the grid itself stays fixed.
    EXPECT_EQ(drain(s, at(c.busyUntil)), c.wantThen) << c.name;
    EXPECT_EQ(s.NextDue(), at(c.wantNextDue)) << c.name;
    EXPECT_EQ(drain(s, at(c.busyUntil)), "") << c.name;
  }
}

TEST(Schedule, OverrunningCollectionIsFollowedAtOnceByTheNext) {
  // General every 10 s, each collection lasting 25 s: back to back, never more than one
  // waiting, so over 200 s there are 8 collections rather than 20.
  Schedule s(T0, 10, 3600, 3600);
  double now = 0;
  std::vector<double> starts;
  while (now < 200) {
    if (s.Take(at(now))) {
      starts.push_back(now);
      now += 25;
    } else {
      now = std::chrono::duration<double>(s.NextDue() - T0).count();
    }
  }
  EXPECT_EQ(starts, (std::vector<double>{10, 35, 60, 85, 110, 135, 160, 185}));
}

TEST(Schedule, LongestWaitingTaskGoesFirst) {
  Schedule s(T0, 10, 5, 3600);
  // At 12 the ping tick (due 5) has waited longer than the general one (due 10).
  EXPECT_EQ(drain(s, at(12)), "PG");
}

TEST(Schedule, BusyTaskCannotStarveTheOthers) {
  // Ping due every second but lasting three: it is always pending, yet the general tick
  // (waiting since its grid line) still gets its turn every period.
  Schedule s(T0, 10, 1, 3600);
  double now = 0;
  std::vector<double> generals;
  while (now < 60) {
    auto t = s.Take(at(now));
    if (!t) {
      now = std::chrono::duration<double>(s.NextDue() - T0).count();
    } else if (*t == Task::General) {
      generals.push_back(now);
      now += 2;
    } else {
      now += 3;
    }
  }
  ASSERT_GE(generals.size(), 5u);
  for (size_t i = 0; i < generals.size(); ++i) {
    EXPECT_GE(generals[i], 10.0 * static_cast<double>(i + 1));
    EXPECT_LT(generals[i], 10.0 * static_cast<double>(i + 1) + 5);  // one ping at most ahead
  }
}

TEST(Schedule, PeriodsAreBounded) {
  Schedule s(T0, 0, -5, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(drain(s, at(1)), "GP");  // below one second counts as one second
  EXPECT_EQ(s.NextDue(), at(2));
  EXPECT_FALSE(s.Pending(Task::Ports));
  EXPECT_EQ(drain(s, T0 + Schedule::kMaxPeriod - 1s), "GP");
}

}  // namespace

namespace {

TEST(Schedule, TasksNotListedNeverFallDue) {
  Schedule host(T0, {{Task::General, 10}, {Task::Ports, 30}});
  Schedule reach(T0, {{Task::Ping, 3}});
  EXPECT_EQ(drain(host, at(60)), "GO");
  EXPECT_EQ(host.NextDue(), at(70));
  EXPECT_EQ(drain(reach, at(1e6)), "P");
  EXPECT_EQ(reach.NextDue(), at(1e6 + 2));
  EXPECT_FALSE(reach.Pending(Task::General));
}

}  // namespace
