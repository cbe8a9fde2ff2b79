// The page and its files as answers: policy and caching headers, gzip when accepted.
#include "api/page.hpp"

#include <optional>
#include <string>

#include "base/strings.hpp"

namespace tarnwick::api {

namespace {

// A weight of zero ("0", "0.", "0.000") refuses the coding; anything else accepts it.
bool zeroWeight(std::string_view params) {
  for (std::string_view raw : base::Split(params, ';')) {
    std::string_view p = base::TrimSpace(raw);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = base::TrimSpace(p.substr(2));
    if (v.empty() || v[0] != '0') return false;
    for (char c : v.substr(1)) {
      if (c != '0' && c != '.') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  // An explicit gzip entry decides; otherwise a wildcard does.
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (std::string_view raw : base::Split(acceptEncoding, ',')) {
    std::string_view item = base::TrimSpace(raw);
    const size_t semi = item.find(';');
    std::string_view name = base::TrimSpace(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    const bool accepted = !zeroWeight(params);
    if (base::EqualFold(name, "gzip") || base::EqualFold(name, "x-gzip")) {
      gzip = gzip.value_or(false) || accepted;
    } else if (name == "*") {
      any = any.value_or(false) || accepted;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

void ServePageFile(Writer& w, const Request& req, const ui::Asset& file) {
  w.res.set(http::field::content_type, file.ContentType);
  // Content-named files never change under their name; the page names the current ones, so
  // a browser asks again for it each time and picks up a new build at once.
  w.res.set(http::field::cache_control,
            file.Immutable ? "public, max-age=31536000, immutable" : "no-cache");
  w.res.set("Content-Security-Policy", kPagePolicy);
  w.res.set("X-Content-Type-Options", "nosniff");
  w.res.set("Referrer-Policy", "no-referrer");
  w.res.set(http::field::vary, "Accept-Encoding");
  std::string accepted;
  for (auto [it, end] = req.equal_range(http::field::accept_encoding); it != end; ++it) {
    if (!accepted.empty()) accepted.push_back(',');
    accepted.append(it->value());
  }
  if (AcceptsGzip(accepted)) {
    w.res.set(http::field::content_encoding, "gzip");
    w.Write(file.Gzip);
  } else {
    w.Write(file.Body);
  }
}

}  // namespace tarnwick::api
