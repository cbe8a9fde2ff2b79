#pragma once

// The middleware chain every routed request passes (token check, fault recovery, common
// headers) and the writers that produce every JSON answer. The chain keeps no state: it is
// built around one handler for one request and discarded.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.hpp"
#include "base/logger.hpp"
#include "records/json.hpp"
#include "records/json_writer.hpp"

namespace tarnwick::api {

/// An endpoint handler: writes exactly one answer into the writer.
using Handler = std::function<void(Writer&, const Request&)>;

/// Writes `status`, then the JSON text that `emit(JsonWriter&)` produces and one line feed.
/// The text is built completely first: when it cannot be encoded (a non-finite number)
/// the answer keeps its status and headers and gets an empty body. Sets no header.
template <class Emit>
void WriteJSONWith(Writer& w, http::status status, Emit&& emit) {
  records::JsonWriter json;
  std::forward<Emit>(emit)(json);
  w.WriteHeader(status);
  if (!json.Ok()) return;
  std::string text = json.Take();
  text.push_back('\n');
  w.Write(std::move(text));
}

/// writeJSONWith for one value written by the generic record writer.
template <class T>
void WriteJSON(Writer& w, http::status status, const T& value) {
  WriteJSONWith(w, status, [&](records::JsonWriter& json) { records::WriteJson(json, value); });
}

/// Writes the error map {"error":code,"message":message,"success":false} with `status`.
void WriteError(Writer& w, http::status status, std::string_view code, std::string_view message);

/// Writes status 200 and the envelope {"data":…,"success":true}, where `emitData` writes
/// the data value; lets handlers stream shared snapshot lists without copying them.
template <class Emit>
void WriteSuccessWith(Writer& w, Emit&& emitData) {
  WriteJSONWith(w, http::status::ok, [&](records::JsonWriter& json) {
    json.BeginObject();
    json.Key("data");
    std::forward<Emit>(emitData)(json);
    json.Key("success");
    json.Bool(true);
    json.EndObject();
  });
}

/// Writes status 200 and the envelope {"data":…,"success":true} around `data`.
template <class T>
void WriteSuccess(Writer& w, const T& data) {
  WriteSuccessWith(w, [&](records::JsonWriter& json) { records::WriteJson(json, data); });
}

/// Sets Content-Type, X-Content-Type-Options, Cache-Control and X-Agent-Version,
/// replacing earlier values.
void SetCommonHeaders(Response& res);

/// Logs "handler panic" with the fault text and the current stack, then answers 500 with
/// the internal-error map. Called from inside a catch block.
void RecoverFault(base::Logger& log, Writer& w, std::string_view what);

/// Wraps `next` so that the common headers are set before it runs.
template <class Next>
auto CommonHeaders(Next next) {
  return [next](Writer& w, const Request& req) {
    SetCommonHeaders(w.res);
    next(w, req);
  };
}

/// Wraps `next` so that any exception it throws is logged and answered with 500; the
/// connection and the other requests carry on. `log` must outlive the wrapper.
template <class Next>
auto Recovery(base::Logger& log, Next next) {
  return [&log, next](Writer& w, const Request& req) {
    try {
      next(w, req);
    } catch (const std::exception& e) {
      RecoverFault(log, w, e.what());
    } catch (...) {
      RecoverFault(log, w, "unknown exception");
    }
  };
}

/// True when the request carries the app token and `apiToken` (an empty `apiToken`
/// rejects every request). Never logs.
bool Authorized(const Request& req, std::string_view apiToken);

/// True when the request carries `apiToken` (as a bearer token or in X-Agent-Token), the
/// app token not asked for; an empty `apiToken` rejects every request. Never logs.
bool AuthorizedApiToken(const Request& req, std::string_view apiToken);

/// Writes the 401 answer: Content-Type application/json, X-Agent-Version, and the body
/// {"success":false,"error":"unauthorized","message":"Invalid or missing token"}.
void WriteUnauthorized(Writer& w);

/// Wraps `next` in the token check: requests that fail it get the 401 answer and never
/// reach `next`. The check is Authorized, or AuthorizedApiToken without `appTokenToo` (for
/// scrapers that can send a bearer token but no other header). `apiToken` must outlive the
/// returned handler.
template <class Next>
auto Middleware(std::string_view apiToken, Next next, bool appTokenToo = true) {
  return [apiToken, next, appTokenToo](Writer& w, const Request& req) {
    const bool ok = appTokenToo ? Authorized(req, apiToken) : AuthorizedApiToken(req, apiToken);
    if (!ok) {
      WriteUnauthorized(w);
      return;
    }
    next(w, req);
  };
}

/// Wraps one route handler: token check (when `requiresToken`) outermost, then recovery,
/// then the common headers. The token check asks for the app token too unless
/// `requiresAppToken` is false. `handler`, `log` and `token` must outlive the result.
inline auto Chain(const Handler& handler, base::Logger& log, bool requiresToken,
                  std::string_view token, bool requiresAppToken = true) {
  auto inner =
      Recovery(log, CommonHeaders([&handler](Writer& w, const Request& req) { handler(w, req); }));
  auto checked = Middleware(token, inner, requiresAppToken);
  return [inner, checked, requiresToken](Writer& w, const Request& req) {
    if (requiresToken) {
      checked(w, req);
    } else {
      inner(w, req);
    }
  };
}

}  // namespace tarnwick::api
