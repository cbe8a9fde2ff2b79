/*
 * Tests the utmp reader: ParseUtmp turns raw utmpx bytes into user sessions, and CollectUsers
 * reads the utmp file under a host root. The `record` helper builds each record from a real
 * `utmpx`, so the bytes match this machine's layout. `ParseUtmp` is given a liveness callback. In
 * the second test, liveness comes from the `proc` directories that exist under the temporary root.
 */
#include "collector/probes/users.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using namespace tarnwick;
using namespace tarnwick::collector;

namespace {

// One utmp record as login programs write it.
std::string record(short type, int32_t pid, const char* user, const char* line, const char* host,
                   int64_t seconds) {
  // Built from the platform's own `utmpx`, so the record size and field offsets are the ones the
  // parser must step through.
  utmpx u;
  // Zeroing first makes padding and unset fields deterministic, and leaves short strings
  // NUL-padded to their full width.
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = pid;
  // `strncpy` with the full field size writes no terminating NUL when the text fills the field,
  // which the full-width case relies on.
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  // The cast follows whatever type `tv_sec` has here. The after-2038 case passes 2208988800, which
  // is beyond the 32-bit signed range.
  u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(seconds);
  // The record is the struct's raw bytes, and several records concatenated form a file image.
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

constexpr int64_t kMay1At0912 = 1714554720;  // 2024-05-01T09:12:00Z

// Writes one "user|terminal|remote|since" line per session, so a whole result compares as one
// string and keeps its order.
std::string json(const std::vector<r::UserInfo>& users) {
  std::string out;
  for (const auto& u : users) {
    out += u.Username + "|" + u.Terminal + "|" + u.RemoteIP + "|" + u.LoggedInSince.Text() + "\n";
  }
  return out;
}

}  // namespace

// Sessions count as alive only for pids 100, 200 and 300. The "no pid is kept" case expects pid 0
// to be kept even though it is not in `running`.
TEST(Utmp, Records) {
  const std::set<int32_t> running = {100, 200, 300};
  const auto alive = [&](int32_t pid) { return running.contains(pid); };
  const std::string full32(32, 'u');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"remote session, the real instant in UTC",
       record(USER_PROCESS, 100, "alice", "pts/0", "10.0.0.5", kMay1At0912 + 34),
       "alice|pts/0|10.0.0.5|2024-05-01T09:12:34Z\n"},
      {"local console has no host", record(USER_PROCESS, 200, "bob", "tty1", "", kMay1At0912),
       "bob|tty1||2024-05-01T09:12:00Z\n"},
      {"file order kept",
       record(USER_PROCESS, 300, "zed", "pts/2", "::1", kMay1At0912) +
           record(USER_PROCESS, 100, "amy", "pts/1", "host.example", kMay1At0912),
       "zed|pts/2|::1|2024-05-01T09:12:00Z\namy|pts/1|host.example|2024-05-01T09:12:00Z\n"},
      {"fields filling their whole width",
       record(USER_PROCESS, 100, full32.c_str(), "pts/0", "", kMay1At0912),
       full32 + "|pts/0||2024-05-01T09:12:00Z\n"},
      {"other record types skipped",
       record(BOOT_TIME, 0, "reboot", "~", "6.1", kMay1At0912) +
           record(LOGIN_PROCESS, 100, "LOGIN", "tty2", "", kMay1At0912) +
           record(DEAD_PROCESS, 100, "", "pts/5", "", kMay1At0912) +
           record(RUN_LVL, 0, "runlevel", "~", "", kMay1At0912),
       ""},
      {"a session whose process is gone is skipped",
       record(USER_PROCESS, 4242, "ghost", "pts/9", "", kMay1At0912), ""},
      {"no pid is kept", record(USER_PROCESS, 0, "nopid", "pts/8", "", kMay1At0912),
       "nopid|pts/8||2024-05-01T09:12:00Z\n"},
      {"no user name skipped", record(USER_PROCESS, 100, "", "pts/7", "", kMay1At0912), ""},
      {"a trailing partial record ignored",
       record(USER_PROCESS, 100, "al", "pts/0", "", kMay1At0912) + std::string(100, 'x'),
       "al|pts/0||2024-05-01T09:12:00Z\n"},
      {"after 2038", record(USER_PROCESS, 100, "late", "pts/0", "", 2208988800),
       "late|pts/0||2040-01-01T00:00:00Z\n"},
      {"empty file", "", ""},
  };
  // Each case is parsed on its own with the same liveness callback. An empty `want` means no
  // session is returned.
  for (const auto& c : cases) EXPECT_EQ(json(ParseUtmp(c.bytes, alive)), c.want) << c.name;
}

// The root name carries this process's pid. Only `proc/100` is created, so the test expects pid
// 555 to count as ended.
TEST(Utmp, ReadThroughTheHostRoot) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tarnwick-utmp-" + std::to_string(::getpid()));
  // Clears anything left from an earlier run under the same name before the tree is built.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "var/run");
  std::filesystem::create_directories(root / "proc/100");
  const base::HostFs host(root.string());

  // No utmp file: nobody known.
  EXPECT_FALSE(CollectUsers(base::Context::Background(), host).has_value());

  // Only ended sessions: absent, not empty.
  std::ofstream(root / "var/run/utmp", std::ios::binary)
      << record(USER_PROCESS, 555, "gone", "pts/1", "", kMay1At0912)
      << record(DEAD_PROCESS, 100, "", "pts/2", "", kMay1At0912);
  // A file whose every record is dropped yields no value, the same as a missing file, rather than
  // an empty list.
  EXPECT_FALSE(CollectUsers(base::Context::Background(), host).has_value());

  // Appending keeps the two dropped records ahead of the live one, so the reader must skip them
  // and still find it.
  std::ofstream(root / "var/run/utmp", std::ios::binary | std::ios::app)
      << record(USER_PROCESS, 100, "alice", "pts/0", "10.0.0.5", kMay1At0912);
  const auto users = CollectUsers(base::Context::Background(), host);
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(json(*users), "alice|pts/0|10.0.0.5|2024-05-01T09:12:00Z\n");
  // Runs only when every assertion above passed, because a failed `ASSERT` returns early.
  std::filesystem::remove_all(root);
}
