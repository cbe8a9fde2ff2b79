#pragma once

// HTTP as the API speaks it: Beast string-bodied requests and responses, the answer under
// construction, the token headers a request presents and the answer's bytes on the wire.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace tarnwick::api {

namespace http = boost::beast::http;

/// A parsed request with its body in a string.
using Request = http::request<http::string_body>;
/// A complete answer with its body in a string.
using Response = http::response<http::string_body>;

/// The answer a handler writes into. The first status written sticks and later body writes
/// append, so a fault after a handler began its answer keeps the status already chosen.
/// One per request; not thread-safe.
struct Writer {
  Response res;
  bool wroteHeader = false;

  /// Sets the status unless one was already written.
  void WriteHeader(http::status status) {
    if (wroteHeader) return;
    res.result(status);
    wroteHeader = true;
  }
  /// Appends to the body, writing status 200 first when no status was written yet.
  void Write(std::string_view bytes) {
    WriteHeader(http::status::ok);
    res.body().append(bytes);
  }
  /// Takes `bytes` as the body when nothing was written yet (no copy), else appends.
  void Write(std::string&& bytes) {
    WriteHeader(http::status::ok);
    if (res.body().empty()) {
      res.body() = std::move(bytes);
    } else {
      res.body().append(bytes);
    }
  }
};

/// The Content-Type of every plain-text answer.
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

/// The API token a request presents: the bearer token of Authorization (prefix in any
/// letter case, then one blank), else X-Agent-Token; trimmed. Empty when none, and empty
/// also when Authorization carries a bearer prefix with nothing after it (the bare word
/// "Bearer" included), without looking at X-Agent-Token. The view points into `req`.
std::string_view ExtractToken(const Request& req);

/// The X-App-Token header, trimmed; empty when absent. The view points into `req`.
std::string_view ExtractAppToken(const Request& req);

/// The answer the server itself gives to a request it cannot read: "<code> <reason>" in
/// plain text, closing the connection (400, 413, 431).
Response PlainErrorResponse(http::status status, unsigned version);

/// Writes `res` as HTTP/1.x text into `out` (replacing its contents): status line, the
/// header fields in order, a blank line and, unless `head`, the body.
void SerializeResponse(const Response& res, bool head, std::string& out);

/// Adds the headers every answer carries: Date, Content-Length, a plain-text Content-Type
/// for a body without one, and the Connection header for `keepAlive`.
void FinishResponse(Response& res, bool keepAlive);

}  // namespace tarnwick::api
