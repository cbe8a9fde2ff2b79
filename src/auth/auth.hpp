#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/http_types.hpp"

namespace tarnwick::auth {

/// The app token shared with the companion app: TARNWICK_APP_TOKEN from the environment
/// when set and non-empty, else the 10-digit value fixed at build time. Read once.
const std::string& AppToken();

/// Constant-time equality of two non-empty texts: false when either is empty or the
/// lengths differ; otherwise the time taken does not depend on where they differ.
bool Valid(std::string_view given, std::string_view expected);

/// True for the code points Unicode counts as white space (ASCII blanks, NEL, NBSP and
/// the Unicode space separators, line and paragraph separators).
bool IsUnicodeSpace(uint32_t cp);

/// `s` without leading and trailing Unicode white space. Invalid UTF-8 is never trimmed.
std::string_view TrimUnicodeSpace(std::string_view s);

/// The API token a request presents: the bearer token of Authorization (prefix in any
/// letter case, then one blank), else X-Agent-Token; trimmed. Empty when none, and empty
/// also when Authorization carries a bearer prefix with nothing after it (the bare word
/// "Bearer" included), without looking at X-Agent-Token. The view points into `req`.
std::string_view ExtractToken(const Request& req);

/// The X-App-Token header, trimmed; empty when absent. The view points into `req`.
std::string_view ExtractAppToken(const Request& req);

/// True when the request carries the app token and `apiToken` (an empty `apiToken`
/// rejects every request). Never logs.
bool Authorized(const Request& req, std::string_view apiToken);

/// True when the request carries `apiToken` (as a bearer token or in X-Agent-Token), the
/// app token not asked for; an empty `apiToken` rejects every request. Never logs.
bool AuthorizedApiToken(const Request& req, std::string_view apiToken);

/// Writes the 401 answer: Content-Type application/json, X-Agent-Version, and the body
/// {"success":false,"error":"unauthorized","message":"Invalid or missing token"}.
void WriteUnauthorized(Writer& w);

/// Wraps `next` in the token check: requests that fail Authorized get the 401 answer and
/// never reach `next`. `apiToken` must outlive the returned handler.
template <class Next>
auto Middleware(std::string_view apiToken, Next next) {
  return [apiToken, next](Writer& w, const Request& req) {
    if (!Authorized(req, apiToken)) {
      WriteUnauthorized(w);
      return;
    }
    next(w, req);
  };
}

/// Middleware for scrapers that can send a bearer token but no other header: the API
/// token alone, with the same 401 answer. `apiToken` must outlive the returned handler.
template <class Next>
auto ApiTokenMiddleware(std::string_view apiToken, Next next) {
  return [apiToken, next](Writer& w, const Request& req) {
    if (!AuthorizedApiToken(req, apiToken)) {
      WriteUnauthorized(w);
      return;
    }
    next(w, req);
  };
}

}  // namespace tarnwick::auth
