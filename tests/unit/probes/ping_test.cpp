/*
 * Checks the ping probe against a scripted `ping` put on PATH, whose output and exit status each
 * case chooses and which appends its arguments to a log. FakePingDir owns the PATH change and the
 * scratch directory for one test, so it must be built before CollectPing or RunPing runs and must
 * outlive the call. Parameter tables drive three layers: single-target classification through
 * CollectPing, the latency and answer rules of ParsePingOutput alone, and how enabled targets
 * combine into InternetStatus. The remaining tests cover the deadline, a missing command,
 * option-like hosts and, when installed, the system ping on loopback.
 */
#include "collector/probes/ping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/runner.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using namespace tarnwick;
using collector::CollectPing;
using collector::RunPing;
using tarnwick::testing::ReadFile;

namespace {

// A temporary directory put first on PATH (or made the whole PATH) for one test, holding
// a fake `ping` that logs its arguments to ping.log. PATH is restored on destruction.
class FakePingDir {
 public:
  // With keepSystemPath false, PATH becomes only the scratch directory, so no other `ping` can be
  // found; scripts therefore call programs by absolute path (/bin/sh, /bin/sleep) or use shell
  // builtins.
  explicit FakePingDir(bool keepSystemPath = false) {
    // mkdtemp replaces the trailing XXXXXX in this writable buffer, which is why it is a char
    // array and not a string literal.
    char tmpl[] = "/tmp/tarnwick-ping-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("PATH");
    // An unset PATH leaves oldPath_ empty, and the destructor then sets PATH to the empty string
    // rather than unsetting it.
    if (old != nullptr) oldPath_ = old;
    std::string path = keepSystemPath ? dir_ + ":" + oldPath_ : dir_;
    ::setenv("PATH", path.c_str(), 1);
  }
  // PATH is restored before the directory is deleted; the error_code overload of remove_all keeps
  // a failed removal from throwing out of the destructor.
  ~FakePingDir() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Copies are deleted because two owners would each restore PATH and remove the same directory.
  FakePingDir(const FakePingDir&) = delete;
  FakePingDir& operator=(const FakePingDir&) = delete;

  // Writes the fake: logs "$@", then runs `body` (shell text).
  void Install(const std::string& body) const {
    // Every run appends its arguments as one space-joined line to the log before `body` runs, so
    // the call is recorded even when body exits early or hangs; the log path is single-quoted into
    // the script.
    std::string script = dir_ + "/ping";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << Log() << "'\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // The log exists only once the script has run, which the option-like host test relies on.
  [[nodiscard]] std::string Log() const { return dir_ + "/ping.log"; }

 private:
  std::string dir_;
  std::string oldPath_;
};

// Builds script text that prints `text` as is, adding no newline, then exits with `code`; printf
// '%s' keeps a % or backslash in the text from being interpreted, and newlines inside the single
// quotes pass through literally.
std::string printf_(const std::string& text, int code) {
  return "printf '%s' '" + text + "'\nexit " + std::to_string(code);
}

// A typical iputils reply; `time` is what follows the word "time" on the reply line.
std::string reply(const std::string& time) {
  // For example reply("=12.345 ms") gives a reply line ending in "time=12.345 ms" and reply("<1
  // ms") one ending in "time<1 ms"; the summary reports 0% loss, so cases built on it turn offline
  // only through the exit code.
  return "PING 192.0.2.7 (192.0.2.7) 56(84) bytes of data.\n"
         "64 bytes from 192.0.2.7: icmp_seq=1 ttl=64 time" +
         time +
         "\n\n--- 192.0.2.7 ping statistics ---\n"
         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";
}

// One row of the single-target table: what the script does, and the status, latency and loss the
// probe must then report.
struct OutputCase {
  std::string name;
  std::string body;  // the fake's shell text after logging
  std::string wantStatus;
  double wantLatency;
  double wantLoss;
};

class PingOutput : public ::testing::TestWithParam<OutputCase> {};

// Each row sends one enabled target through CollectPing, so InternetStatus must equal that
// target's own status, and the log must show exactly one call with the fixed -c 1 -W 2 arguments.
TEST_P(PingOutput, OneTarget) {
  const auto& c = GetParam();
  FakePingDir fake;
  fake.Install(c.body);
  // The braces give the target's name, host and enabled flag.
  auto d = CollectPing(base::Context::Background(), {{"t", "192.0.2.7", true}});
  ASSERT_TRUE(d.Targets.has_value());
  ASSERT_EQ(d.Targets->size(), 1u);
  const auto& t = d.Targets->front();
  EXPECT_EQ(t.Name, "t");
  EXPECT_EQ(t.Host, "192.0.2.7");
  EXPECT_EQ(t.Status, c.wantStatus);
  EXPECT_EQ(t.LatencyMs, c.wantLatency);
  EXPECT_EQ(t.PacketLossPercent, c.wantLoss);
  EXPECT_EQ(d.InternetStatus, c.wantStatus);
  EXPECT_EQ(ReadFile(fake.Log()), "-c 1 -W 2 192.0.2.7\n");
}

// Rows show the rules: latency rounds to two decimals (12.345 becomes 12.35, 0.045 becomes 0.05),
// "<1" reads as 1, an unreadable number leaves latency 0 while the host stays online, "bytes from"
// counts in any letter case, a 100% loss line makes the target offline even after exit 0, and a
// non-zero exit or empty output means offline with 100% loss.
INSTANTIATE_TEST_SUITE_P(
    Fake, PingOutput,
    ::testing::Values(
        OutputCase{"rounds_to_two_decimals", printf_(reply("=12.345 ms"), 0), "online", 12.35, 0},
        OutputCase{"below_one_ms", printf_(reply("<1 ms"), 0), "online", 1, 0},
        OutputCase{"tiny", printf_(reply("=0.045 ms"), 0), "online", 0.05, 0},
        OutputCase{"no_blank_before_ms", printf_("64 bytes from x: time=3.5ms\n", 0), "online", 3.5,
                   0},
        OutputCase{"unreadable_time", printf_(reply("=1.2.3 ms"), 0), "online", 0, 0},
        OutputCase{"bytes_from_any_case", printf_("64 BYTES FROM x\n", 0), "online", 0, 0},
        OutputCase{"all_lost_exit_zero",
                   printf_("1 packets transmitted, 0 received, 100% packet loss\n", 0), "offline",
                   0, 100},
        OutputCase{"all_lost_decimal",
                   printf_("time=5 ms\n1 packets transmitted, 0 received, 100.0% packet loss\n", 0),
                   "offline", 0, 100},
        OutputCase{"non_zero_exit", printf_(reply("=12.345 ms"), 1), "offline", 0, 100},
        OutputCase{"unknown_host", printf_("ping: nohost: Name or service not known\n", 2),
                   "offline", 0, 100},
        OutputCase{"silent_success", printf_("", 0), "offline", 0, 100}),
    [](const ::testing::TestParamInfo<OutputCase>& p) { return p.param.name; });

// Rows for ParsePingOutput alone; the text counts as the output of a ping that exited 0, so exit
// status plays no part.
struct ParseCase {
  std::string name;
  std::string output;  // of a ping that exited with status 0
  bool wantAnswered;
  double wantLatency;
};

class PingParse : public ::testing::TestWithParam<ParseCase> {};

// Loss follows the answer alone: 0 when Answered, 100 otherwise, whatever the latency.
TEST_P(PingParse, LatencyPattern) {
  auto o = collector::ParsePingOutput(GetParam().output);
  EXPECT_EQ(o.Answered, GetParam().wantAnswered);
  EXPECT_EQ(o.LatencyMs, GetParam().wantLatency);
  EXPECT_EQ(o.PacketLossPercent, GetParam().wantAnswered ? 0 : 100);
}

// Latency comes from the first "time=" followed by digits or dots, optional blanks (tab and
// newline count, vertical tab does not) and "ms": "abc" is passed over, but "1.2.3" is the first
// such match and, being unreadable, leaves 0 without "time=4" being tried. Without "bytes from",
// only a latency match marks the output answered, as "time= 5 ms" and a bare "time=" show.
INSTANTIATE_TEST_SUITE_P(
    Table, PingParse,
    ::testing::Values(
        ParseCase{"skips_non_matching_time", "runtime error; time=abc ms; time=7.5 ms", true, 7.5},
        ParseCase{"first_match_only", "64 bytes from x: time=1.2.3 ms time=4 ms", true, 0},
        ParseCase{"blank_before_digits", "time= 5 ms", false, 0},
        ParseCase{"tab_and_newline_before_ms", "time=5\t\nms", true, 5},
        ParseCase{"vertical_tab_is_not_space", "time=5\vms", false, 0},
        ParseCase{"leading_dot", "time=.5ms", true, 0.5},
        ParseCase{"trailing_dot", "time=12.ms", true, 12},
        ParseCase{"cut_short", "64 bytes from x: time=5 m", true, 0},
        ParseCase{"at_end", "time=", false, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return p.param.name; });

// wantListed holds the enabled targets in input order, each written as name=status.
struct AggregateCase {
  std::string name;
  std::vector<config::PingTarget> targets;
  std::string wantStatus;
  std::vector<std::string> wantListed;  // "name=status"
};

class PingAggregate : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(PingAggregate, InternetStatus) {
  const auto& c = GetParam();
  // In the script below, `for last; do :; done` walks the arguments and leaves the final one, the
  // host, in $last.
  FakePingDir fake;
  // Hosts beginning with "up" answer, all others stay silent.
  fake.Install(
      "for last; do :; done\ncase \"$last\" in up*) echo '64 bytes from x: time=2 ms';; *) "
      "echo '100% packet loss'; exit 1;; esac");
  auto d = CollectPing(base::Context::Background(), c.targets);
  EXPECT_EQ(d.InternetStatus, c.wantStatus);
  // With no enabled targets the list must still be present and empty while InternetStatus is
  // "unknown".
  ASSERT_TRUE(d.Targets.has_value()) << "targets must be [] rather than null";
  std::vector<std::string> listed;
  for (const auto& t : *d.Targets) {
    listed.push_back(t.Name + "=" + t.Status);
    // All targets of one collection carry the same LastChecked value, whose text is 20 characters
    // long.
    EXPECT_EQ(t.LastChecked, d.Targets->front().LastChecked);
    EXPECT_EQ(t.LastChecked.Text().size(), 20u) << t.LastChecked.Text();
  }
  EXPECT_EQ(listed, c.wantListed);
}

// Disabled targets are neither pinged nor listed and don't count toward the status: none enabled
// gives unknown, all answering gives online, some gives degraded, none gives offline.
INSTANTIATE_TEST_SUITE_P(
    Fake, PingAggregate,
    ::testing::Values(AggregateCase{"none", {}, "unknown", {}},
                      AggregateCase{"all_disabled", {{"a", "up1", false}}, "unknown", {}},
                      AggregateCase{"both_answer",
                                    {{"a", "up1", true}, {"b", "up2", true}, {"c", "down3", false}},
                                    "online",
                                    {"a=online", "b=online"}},
                      AggregateCase{"one_answers",
                                    {{"a", "down1", true}, {"c", "up3", false}, {"b", "up2", true}},
                                    "degraded",
                                    {"a=offline", "b=online"}},
                      AggregateCase{"none_answer",
                                    {{"a", "down1", true}, {"b", "down2", true}},
                                    "offline",
                                    {"a=offline", "b=offline"}}),
    [](const ::testing::TestParamInfo<AggregateCase>& p) { return p.param.name; });

// The script sleeps 30 s, far past the 300 ms deadline, so finishing within 10 s shows the probe
// stops waiting at the deadline; exec makes sleep take over the shell's process, so the process
// the probe started is the one sleeping.
TEST(Ping, HangingPingIsKilledAtTheDeadline) {
  FakePingDir fake;
  fake.Install("exec /bin/sleep 30");
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto d = CollectPing(ctx, {{"slow", "192.0.2.7", true}, {"late", "192.0.2.8", true}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(d.InternetStatus, "offline");
  ASSERT_EQ(d.Targets->size(), 2u);
  EXPECT_EQ((*d.Targets)[0].PacketLossPercent, 100);
  // The second target's turn comes after the deadline: it fails without running ping.
  EXPECT_EQ((*d.Targets)[1].Status, "offline");
  // Only the first target's call reached the script.
  EXPECT_EQ(ReadFile(fake.Log()), "-c 1 -W 2 192.0.2.7\n");
}

// PATH names only an empty directory, so no ping can be found; that is reported as offline with
// 100% loss, not as an error.
TEST(Ping, MissingPingCommandMeansOffline) {
  FakePingDir empty;  // PATH holds only an empty directory
  auto d = CollectPing(base::Context::Background(), {{"a", "127.0.0.1", true}});
  EXPECT_EQ(d.InternetStatus, "offline");
  ASSERT_EQ(d.Targets->size(), 1u);
  EXPECT_EQ(d.Targets->front().Status, "offline");
  EXPECT_EQ(d.Targets->front().PacketLossPercent, 100);
}

// RunPing turns away hosts that begin with a dash before starting ping, so they can never be read
// as ping options; such hosts come back unanswered with 100% loss.
TEST(Ping, OptionLikeHostIsNeverHandedToPing) {
  FakePingDir fake;
  fake.Install(printf_(reply("=1 ms"), 0));
  for (std::string host : {"-f", "-i0.002", "--help"}) {
    auto o = RunPing(base::Context::Background(), host);
    EXPECT_FALSE(o.Answered) << host;
    EXPECT_EQ(o.PacketLossPercent, 100) << host;
  }
  // Only the script creates the log, so its absence shows ping never ran for these hosts.
  EXPECT_FALSE(std::filesystem::exists(fake.Log())) << ReadFile(fake.Log());
  // A host with a dash elsewhere is an ordinary name.
  EXPECT_TRUE(RunPing(base::Context::Background(), "my-host").Answered);
  EXPECT_EQ(ReadFile(fake.Log()), "-c 1 -W 2 my-host\n");
}

// Runs whichever ping PATH finds and is skipped when base::LookPath finds none; it needs loopback
// to answer to see a positive latency.
TEST(Ping, RealPingOnLoopback) {
  if (!base::LookPath("ping")) GTEST_SKIP() << "no ping installed";
  auto o = RunPing(base::Context::Background(), "127.0.0.1");
  ASSERT_TRUE(o.Answered);
  EXPECT_GT(o.LatencyMs, 0);
  EXPECT_EQ(o.PacketLossPercent, 0);
}

}  // namespace
