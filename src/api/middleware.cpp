// The token check, fault recovery, common headers and JSON answer writers.
#include "api/middleware.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "auth/auth.hpp"
#include "base/version.hpp"
#include "records/records.hpp"

namespace tarnwick::api {

namespace {

// The stack of the calling thread as text, one frame per line.
std::string stackTrace() {
  void* frames[64];
  // At most 64 frames are taken, starting from the innermost; any outer frames beyond that are
  // cut.
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free through
  // the unique_ptr releases it. If it fails, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += "?";
    }
  }
  return out;
}

const std::string& unauthorizedBody() {
  // Built once on first use, with a trailing newline, and reused for every rejection.
  static const std::string body = [] {
    records::ErrorResponse e;
    e.Success = false;
    e.Error = "unauthorized";
    e.Message = "Invalid or missing token";
    return records::ToJson(e) + "\n";
  }();
  return body;
}

}  // namespace

void WriteError(Writer& w, http::status status, std::string_view code, std::string_view message) {
  // A string-keyed map: members in byte order of their keys.
  WriteJSONWith(w, status, [&](records::JsonWriter& json) {
    json.BeginObject();
    json.Key("error");
    json.String(code);
    json.Key("message");
    json.String(message);
    json.Key("success");
    json.Bool(false);
    json.EndObject();
  });
}

void SetCommonHeaders(Response& res) {
  // Every JSON answer declares no MIME sniffing, forbids caching and names the agent version.
  res.set(http::field::content_type, "application/json");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Agent-Version", base::Version());
}

void RecoverFault(base::Logger& log, Writer& w, std::string_view what) {
  // The failure and the current thread's stack go to the log. The client gets only a generic 500
  // that reveals nothing of the fault.
  log.Error("handler panic", {{"error", std::string(what)}, {"stack", stackTrace()}});
  WriteError(w, http::status::internal_server_error, "internal_error",
             "An internal error occurred");
}

bool Authorized(const Request& req, std::string_view apiToken) {
  // Both extracted tokens go to auth::Authorized together with the configured API token.
  return auth::Authorized(ExtractAppToken(req), ExtractToken(req), apiToken);
}

bool AuthorizedApiToken(const Request& req, std::string_view apiToken) {
  // Only the API token is considered here; it is compared by auth::ConstantTimeEqual.
  return auth::ConstantTimeEqual(ExtractToken(req), apiToken);
}

void WriteUnauthorized(Writer& w) {
  w.res.set(http::field::content_type, "application/json");
  w.res.set("X-Agent-Version", base::Version());
  w.WriteHeader(http::status::unauthorized);
  // The body comes from the cached static, so a rejection builds no JSON.
  w.Write(std::string_view(unauthorizedBody()));
}

}  // namespace tarnwick::api
