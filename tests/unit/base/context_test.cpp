/*
 * Tests Context, which carries cancellation and deadlines from parent to child. SleepFor returns
 * false when the context ends before the sleep is over and true when it sleeps the full time.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using tarnwick::base::Context;

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  Context root = Context::Background();
  Context child = root.WithCancel().WithTimeout(10s);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.Cancel();
  });
  auto start = Context::Clock::now();
  // The 5 s sleep must end within 2 s, which shows that the cancel at 20 ms wakes it rather than
  // the time running out.
  EXPECT_FALSE(child.SleepFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Cancelled());
  t.join();
}

TEST(Context, DeadlineEndsSleepEarlyAndChildKeepsEarlierDeadline) {
  Context c = Context::Background().WithTimeout(30ms);
  // A child's longer timeout cannot extend the parent's: the child keeps the parent's 30 ms
  // deadline.
  Context later = c.WithTimeout(10s);
  EXPECT_EQ(c.Deadline(), later.Deadline());
  EXPECT_FALSE(later.SleepFor(2s));
  EXPECT_TRUE(later.Done());
  // A passed deadline makes the context Done, but only Cancel makes it Cancelled.
  EXPECT_FALSE(later.Cancelled());
}

TEST(Context, ChildOfCancelledParentStartsDone) {
  Context root = Context::Background();
  root.Cancel();
  EXPECT_TRUE(root.WithTimeout(1h).Done());
}

TEST(Context, SleepCompletesWhenNothingEnds) {
  Context c = Context::Background().WithTimeout(5s);
  EXPECT_TRUE(c.SleepFor(10ms));
  EXPECT_FALSE(c.Done());
}
