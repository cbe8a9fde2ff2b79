#include "base/runner.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tarnwick::base;

TEST(Runner, CapturesStdoutOnlyByDefault) {
  auto r = RunChild(Context::Background(), "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "out\n");
  EXPECT_TRUE(r->Success());
}

TEST(Runner, MergedOutputAndExitStatus) {
  auto r = RunChild(Context::Background(), "sh", {"-c", "echo out; echo err >&2; exit 3"},
                    ChildOutput::kMerged);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->Failure()->message, "exit status 3");
}

TEST(Runner, MissingProgramIsAnError) {
  auto r = RunChild(Context::Background(), "tarnwick-no-such-program", {});
  EXPECT_FALSE(r.ok());
}

TEST(Runner, DeadlineKillsTheChildAndItsChildren) {
  auto ctx = Context::Background().WithTimeout(200ms);
  auto start = Context::Clock::now();
  // The grandchild (sleep) holds the output pipe; the group kill must end it too.
  auto r = RunChild(ctx, "sh", {"-c", "sleep 30; echo never"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->Success());
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

TEST(Runner, ExpiredContextDoesNotStart) {
  auto ctx = Context::Background().WithTimeout(0ms);
  EXPECT_FALSE(RunChild(ctx, "true", {}).ok());
}
