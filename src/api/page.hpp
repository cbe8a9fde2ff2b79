#pragma once

// The browser page's answers: the page at "/" and its files under "/ui/", with the headers
// that keep the page to its own origin.

#include <string_view>

#include "api/encoding.hpp"  // AcceptsGzip, shared with the JSON routes
#include "api/middleware.hpp"
#include "ui/assets.hpp"

namespace tarnwick::api {

/// The Content-Security-Policy of the page and its files: everything from this origin only,
/// no inline script or style, never inside a frame.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

/// Writes `file` as the answer: its type, the page policy, nosniff, no referrer, caching for
/// good for content-named files and revalidation for the page, and the build-time gzip
/// bytes when the request accepts them. Replaces the chain's JSON headers.
void ServePageFile(Writer& w, const Request& req, const ui::Asset& file);

}  // namespace tarnwick::api
