// HTTP on the wire: token headers, plain error answers, common headers and serialization.
#include "api/http.hpp"

#include <cstdio>
#include <ctime>

#include "auth/auth.hpp"
#include "base/strings.hpp"

namespace tarnwick::api {

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second, formatted once per second per
// thread rather than per answer.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char buf[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cachedSecond = now;
  }
  return buf;
}

}  // namespace

std::string_view ExtractToken(const Request& req) {
  std::string_view authz = req[http::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  if (authz.size() > kBearer.size() && authz[6] == ' ' &&
      base::EqualFold(authz.substr(0, kBearer.size()), kBearer)) {
    // A bearer prefix decides the matter: an empty remainder fails rather than falling
    // back to X-Agent-Token.
    return auth::TrimUnicodeSpace(authz.substr(kBearer.size()));
  }
  // Field values lose their trailing blanks when parsed, so "Bearer" followed by blanks
  // arrives as the bare word: a bearer prefix with nothing after it, which must fail too.
  if (base::EqualFold(authz, kBearer.substr(0, kBearer.size() - 1))) return {};
  std::string_view agent = req["X-Agent-Token"];
  if (!agent.empty()) return auth::TrimUnicodeSpace(agent);
  return {};
}

std::string_view ExtractAppToken(const Request& req) {
  return auth::TrimUnicodeSpace(req["X-App-Token"]);
}

Response PlainErrorResponse(http::status status, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, kPlainTextType);
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(http::obsolete_reason(status));
  FinishResponse(res, false);
  return res;
}

void SerializeResponse(const Response& res, bool head, std::string& out) {
  out.clear();
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  out.append(res.reason());
  out.append("\r\n");
  for (const auto& field : res) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (!head) out.append(res.body());
}

void FinishResponse(Response& res, bool keepAlive) {
  res.set(http::field::date, httpDate());
  // Bodies written outside the chain carry no type of their own; all of them are text.
  if (!res.body().empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, kPlainTextType);
  }
  res.keep_alive(keepAlive);
  if (res.result() == http::status::not_modified) {
    // A 304 has no body, and a length here would claim to be that of the answer it
    // stands for.
    res.erase(http::field::content_length);
    return;
  }
  res.prepare_payload();
}

}  // namespace tarnwick::api
