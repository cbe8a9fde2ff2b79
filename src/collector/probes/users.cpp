#include "collector/probes/users.hpp"

#include <chrono>

#include "base/runner.hpp"
#include "base/strings.hpp"
#include "response/timestamp.hpp"

namespace tarnwick::collector {

namespace {

// Reads exactly `width` digits at `pos`.
std::optional<unsigned> digits(std::string_view s, size_t pos, size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

std::string_view trimParens(std::string_view s) {
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ParseWhoTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DD H:MM or YYYY-MM-DD HH:MM
  auto y = digits(text, 0, 4);
  if (!y || text.size() < 15 || text[4] != '-' || text[7] != '-' || text[10] != ' ') {
    return std::nullopt;
  }
  auto mo = digits(text, 5, 2), d = digits(text, 8, 2);
  size_t pos = 11;
  auto h = digits(text, pos, 2);
  if (h) {
    pos += 2;
  } else {
    h = digits(text, pos, 1);
    pos += 1;
  }
  if (!mo || !d || !h || pos >= text.size() || text[pos] != ':') return std::nullopt;
  auto mi = digits(text, pos + 1, 2);
  if (!mi || pos + 3 != text.size()) return std::nullopt;
  const year_month_day ymd{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
  if (!ymd.ok() || *h > 23 || *mi > 59) return std::nullopt;
  const auto t = sys_days{ymd} + hours{*h} + minutes{*mi};
  return response::RFC3339(time_point_cast<system_clock::duration>(t));
}

std::vector<r::UserInfo> ParseWho(std::string_view output) {
  std::vector<r::UserInfo> out;
  for (std::string_view line : base::OutputLines(output)) {
    const auto f = base::Fields(line);
    if (f.size() < 2) continue;
    r::UserInfo u;
    u.Username = std::string(f[0]);
    u.Terminal = std::string(f[1]);
    if (f.size() >= 4) {
      std::string joined(f[2]);
      joined += ' ';
      joined += f[3];
      auto ts = ParseWhoTime(joined);
      u.LoggedInSince = ts ? *ts : joined;
    }
    if (f.size() >= 5) u.RemoteIP = std::string(trimParens(f[4]));
    out.push_back(std::move(u));
  }
  return out;
}

base::Result<std::vector<r::UserInfo>> collectUsersWho(const base::Context& ctx) {
  auto res = base::RunChild(ctx, "who", {}, base::ChildOutput::kStdout);
  if (!res.ok()) return res.error().wrap("running who");
  if (auto failure = res->Failure()) return failure->wrap("running who");
  return ParseWho(res->output);
}

r::List<r::UserInfo> CollectUsers(const base::Context& ctx) {
  auto users = collectUsersWho(ctx);
  if (!users.ok() || users->empty()) return std::nullopt;
  return std::move(*users);
}

}  // namespace tarnwick::collector
