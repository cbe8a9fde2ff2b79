#include "cmd/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;
using tarnwick::base::Context;

namespace {

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

// Waits (bounded) until the context ends; true when it did.
bool Ended(const Context& ctx) {
  auto bounded = ctx.WithTimeout(10s);
  bounded.Wait();
  return ctx.Done();
}

}  // namespace

TEST(SignalCapture, FirstSignalCancelsLaterOnesAreAbsorbed) {
  struct Case {
    const char* name;
    int first;
    int second;
  } cases[] = {{"terminate then interrupt", SIGTERM, SIGINT},
               {"interrupt then terminate", SIGINT, SIGTERM}};
  for (const auto& c : cases) {
    Context run = Context::Background().WithCancel();
    {
      tarnwick::cmd::SignalCapture capture(run);
      EXPECT_TRUE(Blocked(SIGINT) && Blocked(SIGTERM)) << c.name;
      ::kill(::getpid(), c.first);
      ASSERT_TRUE(Ended(run)) << c.name;
      EXPECT_TRUE(run.Cancelled()) << c.name;
      // Later signals must not end this process, whether the waiting thread takes them
      // or they are still pending when the capture ends.
      ::kill(::getpid(), c.second);
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), c.first);
      ::kill(::getpid(), c.second);
    }
    EXPECT_FALSE(Blocked(SIGINT) || Blocked(SIGTERM)) << c.name << ": mask restored";
  }
}

TEST(SignalCapture, NoSignalLeavesTheContextRunning) {
  Context run = Context::Background().WithCancel();
  { tarnwick::cmd::SignalCapture capture(run); }
  EXPECT_FALSE(run.Done());
}
