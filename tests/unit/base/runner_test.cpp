#include "base/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

TEST(Runner, ChildrenGetDescriptorsZeroToTwoOnly) {
  // A descriptor this process leaves inheritable, as a library socket would be.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // `test -e` only looks: listing the directory would itself open a descriptor.
  auto r = RunChild(Context::Background(), "sh",
                    {"-c",
                     "n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && echo $n; "
                     "n=$((n+1)); done"});
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "0\n1\n2\n");
}

TEST(Runner, ChildEnvironmentDropsTheAppTokenAndFixesTheLocale) {
  const char* env[] = {"PATH=/usr/bin:/bin", "TARNWICK_APP_TOKEN=1234567890", "LC_ALL=de_DE.UTF-8",
                       "LANG=fr_FR.UTF-8",   "TARNWICK_APP_TOKENX=kept",      nullptr};
  EXPECT_EQ(ChildEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=fr_FR.UTF-8",
                                      "TARNWICK_APP_TOKENX=kept", "LC_ALL=C.UTF-8"}));
  const char* none[] = {nullptr};
  EXPECT_EQ(ChildEnvironment(none), (std::vector<std::string>{"LC_ALL=C.UTF-8"}));
}

TEST(Runner, ChildSeesTheChildEnvironment) {
  ::setenv("TARNWICK_APP_TOKEN", "1234567890", 1);
  ::setenv("LC_ALL", "C", 1);
  auto r =
      RunChild(Context::Background(), "sh", {"-c", "echo \"${TARNWICK_APP_TOKEN-unset} $LC_ALL\""});
  ::unsetenv("TARNWICK_APP_TOKEN");
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "unset C.UTF-8\n");
}

TEST(Runner, OnlyAbsolutePathEntriesAreSearched) {
  char dirTemplate[] = "/tmp/tarnwick-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string planted = dir + "/tarnwick-planted";
  {
    FILE* f = std::fopen(planted.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho planted\n", f);
    std::fclose(f);
  }
  ::chmod(planted.c_str(), 0755);
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {".:/usr/bin:/bin", false}, {":/usr/bin", false}, {"/usr/bin::/bin", false},
      {"./:/usr/bin", false},     {"tmp", false},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path, 1);
    EXPECT_EQ(LookPath("tarnwick-planted").has_value(), c.found) << c.path;
    EXPECT_FALSE(RunChild(Context::Background(), "tarnwick-planted", {}).ok()) << c.path;
  }
  ::setenv("PATH", (dir + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(LookPath("tarnwick-planted"), planted);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldCwd), 0);
  ::unlink(planted.c_str());
  ::rmdir(dir.c_str());
}

TEST(Runner, KillRunningChildrenEndsAWaitingChild) {
  std::atomic<bool> done{false};
  Result<ChildResult> r = Error{"not run", 0};
  std::thread waiter([&] {
    r = RunChild(Context::Background(), "sh", {"-c", "sleep 30"});
    done = true;
  });
  const auto start = Context::Clock::now();
  // Until the child is tracked there is nothing to kill; keep asking.
  while (!done && Context::Clock::now() - start < 10s) {
    KillRunningChildren();
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

TEST(Runner, ChildrenStartWithNoBlockedOrIgnoredSignals) {
  // As the agent does: SIGTERM and SIGINT blocked for its signal thread, SIGPIPE ignored.
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  struct sigaction ignore {
  }, savedPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &savedPipe), 0);

  // cat reads its own status: what it was started with, no shell in between.
  auto r = RunChild(Context::Background(), "cat", {"/proc/self/status"});

  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Success());
  // The masks as the kernel shows them: hexadecimal, bit n-1 for signal n.
  auto mask = [&](const std::string& name) -> unsigned long long {
    const auto at = r->output.find("\n" + name + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::strtoull(r->output.c_str() + at + name.size() + 3, nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0ULL) << r->output;
  // glibc leaves its two internal signals (32 and 33) ignored in a spawned child; the
  // signals the agent itself blocks or ignores must be back at their defaults.
  EXPECT_EQ(mask("SigIgn") & (bit(SIGPIPE) | bit(SIGTERM) | bit(SIGINT)), 0ULL) << r->output;
}

TEST(Runner, OutputIsCappedAt16MiBAndTheChildStillFinishes) {
  // 17 MiB of output: the rest is read and dropped, so the child is never stuck writing.
  auto r =
      RunChild(Context::Background().WithTimeout(60s), "head", {"-c", "17825792", "/dev/zero"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Success()) << "exit " << r->exitCode << (r->timedOut ? ", timed out" : "");
  EXPECT_EQ(r->output.size(), 16777216u);
  EXPECT_EQ(r->output.find_first_not_of('\0'), std::string::npos);
}

TEST(Runner, ChildrenGetTheDescriptorLimitTheyWouldHaveHad) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low";
  // As the agent does at start: its own soft limit raised, the old one kept for children.
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max == RLIM_INFINITY ? 4096 : saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  SetChildDescriptorLimit(256);
  auto child = RunChild(Context::Background(), "sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  SetChildDescriptorLimit(0);
  auto unchanged = RunChild(Context::Background(), "sh", {"-c", "ulimit -Sn"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(child.ok() && unchanged.ok());
  const std::string hard =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_EQ(child->output, "256\n" + hard + "\n");
  EXPECT_EQ(unchanged->output, std::to_string(raised.rlim_cur) + "\n");
}
