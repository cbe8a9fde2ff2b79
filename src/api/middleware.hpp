#pragma once

// The middleware chain every routed request passes (token check, fault recovery, common
// headers) and the writers that produce every JSON answer. The chain keeps no state: it is
// built around one handler for one request and discarded.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.hpp"
#include "auth/http_types.hpp"
#include "base/logger.hpp"
#include "response/json.hpp"
#include "response/json_writer.hpp"

namespace tarnwick::api {

namespace http = boost::beast::http;
using auth::Request;
using auth::Response;
using auth::Writer;

/// An endpoint handler: writes exactly one answer into the writer.
using Handler = std::function<void(Writer&, const Request&)>;

/// Writes `status`, then the JSON text that `emit(JsonWriter&)` produces and one line feed.
/// The text is built completely first: when it cannot be encoded (a non-finite number)
/// the answer keeps its status and headers and gets an empty body. Sets no header.
template <class Emit>
void writeJSONWith(Writer& w, http::status status, Emit&& emit) {
  response::JsonWriter json;
  std::forward<Emit>(emit)(json);
  w.WriteHeader(status);
  if (!json.Ok()) return;
  std::string text = json.Take();
  text.push_back('\n');
  w.Write(std::move(text));
}

/// writeJSONWith for one value written by the generic record writer.
template <class T>
void writeJSON(Writer& w, http::status status, const T& value) {
  writeJSONWith(w, status, [&](response::JsonWriter& json) { response::WriteJson(json, value); });
}

/// Writes the error map {"error":code,"message":message,"success":false} with `status`.
void writeError(Writer& w, http::status status, std::string_view code, std::string_view message);

/// Writes status 200 and the envelope {"data":…,"success":true}, where `emitData` writes
/// the data value; lets handlers stream shared snapshot lists without copying them.
template <class Emit>
void writeSuccessWith(Writer& w, Emit&& emitData) {
  writeJSONWith(w, http::status::ok, [&](response::JsonWriter& json) {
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
void writeSuccess(Writer& w, const T& data) {
  writeSuccessWith(w, [&](response::JsonWriter& json) { response::WriteJson(json, data); });
}

/// Sets Content-Type, X-Content-Type-Options, Cache-Control and X-Agent-Version,
/// replacing earlier values.
void setCommonHeaders(Response& res);

/// Logs "handler panic" with the fault text and the current stack, then answers 500 with
/// the internal-error map. Called from inside a catch block.
void recoverFault(base::Logger& log, Writer& w, std::string_view what);

/// Wraps `next` so that the common headers are set before it runs.
template <class Next>
auto commonHeaders(Next next) {
  return [next](Writer& w, const Request& req) {
    setCommonHeaders(w.res);
    next(w, req);
  };
}

/// Wraps `next` so that any exception it throws is logged and answered with 500; the
/// connection and the other requests carry on. `log` must outlive the wrapper.
template <class Next>
auto recovery(base::Logger& log, Next next) {
  return [&log, next](Writer& w, const Request& req) {
    try {
      next(w, req);
    } catch (const std::exception& e) {
      recoverFault(log, w, e.what());
    } catch (...) {
      recoverFault(log, w, "unknown exception");
    }
  };
}

/// Wraps one route handler: token check (when `requiresToken`) outermost, then recovery,
/// then the common headers. The token check asks for the app token too unless
/// `requiresAppToken` is false. `handler`, `log` and `token` must outlive the result.
inline auto chain(const Handler& handler, base::Logger& log, bool requiresToken,
                  std::string_view token, bool requiresAppToken = true) {
  auto inner =
      recovery(log, commonHeaders([&handler](Writer& w, const Request& req) { handler(w, req); }));
  return [inner, requiresToken, requiresAppToken, token](Writer& w, const Request& req) {
    if (!requiresToken) {
      inner(w, req);
    } else if (requiresAppToken) {
      auth::Middleware(token, inner)(w, req);
    } else {
      auth::ApiTokenMiddleware(token, inner)(w, req);
    }
  };
}

}  // namespace tarnwick::api
