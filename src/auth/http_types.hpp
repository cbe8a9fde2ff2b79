#pragma once

// The HTTP message types shared by the token checks and the API: Beast string-bodied
// requests and responses, and the answer under construction.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace tarnwick::auth {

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

}  // namespace tarnwick::auth
