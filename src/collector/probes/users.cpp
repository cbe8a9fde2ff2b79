// Logged-in users, read from the utmp file the way `who` reads it.
#include "collector/probes/users.hpp"

#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <string>

#include "records/timestamp.hpp"

namespace tarnwick::collector {

namespace {

// A fixed-size utmp text field: up to its first NUL, or the whole field.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, ::strnlen(text, N));
}

}  // namespace

std::vector<r::UserInfo> ParseUtmp(std::string_view bytes,
                                   const std::function<bool(int32_t pid)>& alive) {
  std::vector<r::UserInfo> out;
  for (size_t at = 0; at + sizeof(utmpx) <= bytes.size(); at += sizeof(utmpx)) {
    utmpx rec;
    std::memcpy(&rec, bytes.data() + at, sizeof rec);
    if (rec.ut_type != USER_PROCESS || rec.ut_user[0] == '\0') continue;
    if (rec.ut_pid > 0 && !alive(rec.ut_pid)) continue;
    // 64-bit glibc keeps 32-bit seconds in the file for compatibility with 32-bit
    // programs; read them as unsigned so logins after 2038 stay right.
    int64_t seconds = rec.ut_tv.tv_sec;
    if constexpr (sizeof(rec.ut_tv.tv_sec) == 4) seconds = static_cast<uint32_t>(rec.ut_tv.tv_sec);
    r::UserInfo u;
    u.Username = field(rec.ut_user);
    u.Terminal = field(rec.ut_line);
    u.RemoteIP = field(rec.ut_host);
    u.LoggedInSince = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    out.push_back(std::move(u));
  }
  return out;
}

r::List<r::UserInfo> CollectUsers(const base::Context&, const base::HostFs& host) {
  auto bytes = host.ReadFile(kUtmpPath);
  if (!bytes.ok()) return std::nullopt;
  auto users = ParseUtmp(
      *bytes, [&host](int32_t pid) { return host.Exists("/proc/" + std::to_string(pid)); });
  if (users.empty()) return std::nullopt;
  return users;
}

}  // namespace tarnwick::collector
