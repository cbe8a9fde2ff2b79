#pragma once

// Representations of one answer: the content coding a client accepts, its validators
// (entity tags and If-None-Match) and the gzip coding itself.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace tarnwick::api {

/// Answers shorter than this many bytes are always sent as they are: gzip would save a
/// few hundred bytes at most and cost the client a decoder.
inline constexpr std::size_t kGzipMinBytes = 1024;

/// True when an Accept-Encoding field value lets the answer go gzip-coded. Codings are
/// compared without letter case, "x-gzip" counts as gzip, and each entry's q-value
/// (0 to 1, at most three decimals) is its weight; an entry with a malformed q-value
/// weighs 0. gzip is allowed when its weight (its own entry, or else that of "*") is
/// above 0 and not below the weight that identity is explicitly given (its own entry, or
/// else "*"); an identity that is not mentioned is acceptable but preferred by nobody.
/// An empty value, "identity" and codings other than gzip alone give false. Pure.
bool AcceptsGzip(std::string_view acceptEncoding);

/// True when an If-None-Match field value matches `etag` (a quoted entity tag): "*", or
/// a list in which one tag equals `etag` by weak comparison (a "W/" prefix on either
/// side is ignored). A value that is not "*" or a well-formed list matches nothing. Pure.
bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

/// The values of every `field` of `req` as one list: the value itself when the field
/// comes once (a view into `req`), all of them joined by ", " into `scratch` when it is
/// repeated, and empty when it is absent.
std::string_view FieldList(const Request& req, http::field field, std::string& scratch);

/// A strong entity tag for `bytes`, quoted: 32 hex digits of their SHA-256 digest, then
/// `suffix`. Equal bytes give equal tags. Throws std::bad_alloc only.
std::string EntityTag(std::string_view bytes, std::string_view suffix = {});

/// `bytes` in the gzip format (RFC 1952, no name, no time), compressed by libdeflate.
/// Throws std::bad_alloc when no compressor or output can be had. Thread-safe.
std::string Gzip(std::string_view bytes);

/// One answer's bytes as sent without coding, with their entity tag, and the gzip form
/// with its own tag made on first need. Immutable apart from that one-time fill; share it
/// between threads through a shared pointer to const.
class Representations {
 public:
  /// Takes `status` and `body`; 200 answers get their entity tags.
  Representations(http::status status, std::string body);

  [[nodiscard]] http::status Status() const { return status_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  /// The identity form's tag; empty for answers other than 200.
  [[nodiscard]] const std::string& ETag() const { return etag_; }
  /// The gzip form's tag; empty for answers other than 200.
  [[nodiscard]] const std::string& GzipETag() const { return gzipEtag_; }
  /// True when the gzip form may be sent: a 200 answer of at least kGzipMinBytes.
  [[nodiscard]] bool Compressible() const {
    return status_ == http::status::ok && body_.size() >= kGzipMinBytes;
  }
  /// The gzip form, compressed by the first caller while any others wait. Throws what
  /// Gzip throws (then a later call tries again).
  [[nodiscard]] const std::string& GzipBody() const;

 private:
  http::status status_;
  std::string body_;
  std::string etag_;
  std::string gzipEtag_;
  mutable std::once_flag gzipOnce_;
  mutable std::string gzip_;
};

/// Writes `rep` into `w` as `req` asks for it. Answers other than 200 go as they are.
/// A 200 answer carries ETag, Vary: Accept-Encoding and Cache-Control: no-cache; it goes
/// gzip-coded when it is Compressible and the request's Accept-Encoding allows gzip, and
/// with `allowGzip`; when If-None-Match matches the chosen form's tag, it is a 304 with
/// no body and no Content-Type.
void WriteRepresentation(Writer& w, const Request& req, const Representations& rep,
                         bool allowGzip = true);

}  // namespace tarnwick::api
