// The page and its files as answers: policy and caching headers, gzip when accepted.
#include "api/page.hpp"

#include <string>

#include "api/encoding.hpp"

namespace tarnwick::api {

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
  std::string scratch;
  if (AcceptsGzip(FieldList(req, http::field::accept_encoding, scratch))) {
    w.res.set(http::field::content_encoding, "gzip");
    w.Write(file.Gzip);
  } else {
    w.Write(file.Body);
  }
}

}  // namespace tarnwick::api
