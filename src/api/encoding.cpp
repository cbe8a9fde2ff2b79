// Accept-Encoding and If-None-Match as pure parsers, entity tags, gzip, and the writer that
// picks one representation of an answer for a request.
#include "api/encoding.hpp"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "base/strings.hpp"

namespace tarnwick::api {

namespace {

// A q-value in thousandths: "0", "0.5", "1.000"; -1 when malformed.
int parseQValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q <= 1000 ? q : -1;
}

// The weight of one Accept-Encoding entry's parameters (";q=0.5"): 1000 without a q,
// 0 with a malformed one.
int entryWeight(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    size_t semi = params.find(';', 1);
    std::string_view param = base::TrimBlanks(
        params.substr(1, semi == std::string_view::npos ? std::string_view::npos : semi - 1));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::EqualFold(base::TrimBlanks(param.substr(0, eq)), "q")) continue;
    q = parseQValue(base::TrimBlanks(param.substr(eq + 1)));
    if (q < 0) return 0;
  }
  return q;
}

std::string_view opaqueTag(std::string_view tag) {
  if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool AcceptsGzip(std::string_view value) {
  // Weights in thousandths; -1: the coding is not mentioned.
  int gzip = -1, identity = -1, any = -1;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    size_t semi = entry.find(';');
    std::string_view coding = base::TrimBlanks(entry.substr(0, semi));
    if (coding.empty()) continue;
    const int q = semi == std::string_view::npos ? 1000 : entryWeight(entry.substr(semi));
    if (base::EqualFold(coding, "gzip") || base::EqualFold(coding, "x-gzip")) {
      gzip = std::max(gzip, q);
    } else if (base::EqualFold(coding, "identity")) {
      identity = std::max(identity, q);
    } else if (coding == "*") {
      any = std::max(any, q);
    }
  }
  const int gzipWeight = gzip >= 0 ? gzip : std::max(any, 0);
  const int identityWeight = identity >= 0 ? identity : any;
  return gzipWeight > 0 && gzipWeight >= identityWeight;
}

bool NoneMatchHits(std::string_view value, std::string_view etag) {
  value = base::TrimBlanks(value);
  if (value == "*") return true;
  const std::string_view want = opaqueTag(etag);
  bool hit = false;
  while (true) {
    while (!value.empty() &&
           (value.front() == ',' || value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if (value.empty()) return hit;
    size_t start = value.starts_with("W/") ? 2 : 0;
    if (value.size() <= start || value[start] != '"') return false;
    size_t close = value.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    if (value.substr(start, close - start + 1) == want) hit = true;
    value.remove_prefix(close + 1);
    // Tags are separated by commas; anything else after a tag makes the list malformed.
    std::string_view rest = base::TrimBlanks(value);
    if (!rest.empty() && rest.front() != ',') return false;
  }
}

std::string_view FieldList(const Request& req, http::field field, std::string& scratch) {
  auto [first, last] = req.equal_range(field);
  if (first == last) return {};
  if (std::next(first) == last) return first->value();
  scratch.clear();
  for (auto it = first; it != last; ++it) {
    if (!scratch.empty()) scratch.append(", ");
    scratch.append(it->value());
  }
  return scratch;
}

std::string EntityTag(std::string_view bytes, std::string_view suffix) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  // Half the digest is plenty to tell two answers apart; the tag stays short on the wire.
  std::string tag;
  tag.reserve(2 + 32 + suffix.size());
  tag.push_back('"');
  base::AppendHex(tag, digest.data(), std::min<unsigned int>(16, len));
  tag.append(suffix);
  tag.push_back('"');
  return tag;
}

std::string Gzip(std::string_view bytes) {
  // Level 1: on a full dashboard (19 KB) it takes 0.11 of the bytes where level 6 takes
  // 0.09, for 40% of the CPU, and the compression is most of what a gzip client adds to
  // the server's work. A compressor is made per call: it is needed once per answer kept,
  // and holding one would keep its tables (some 200 KiB) resident between collections.
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(1));
  if (!c) throw std::bad_alloc();
  std::string out(libdeflate_gzip_compress_bound(c.get(), bytes.size()), '\0');
  const size_t n =
      libdeflate_gzip_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size());
  if (n == 0) throw std::bad_alloc();  // cannot happen with the bound's room
  out.resize(n);
  return out;
}

Representations::Representations(http::status status, std::string body)
    : status_(status), body_(std::move(body)) {
  if (status_ != http::status::ok) return;
  etag_ = EntityTag(body_);
  // The gzip form is another representation with its own tag, derived from the identity
  // bytes (the coding of equal bytes gives equal bytes) so it is known before compressing.
  gzipEtag_ = etag_;
  gzipEtag_.insert(gzipEtag_.size() - 1, "-gz");
}

const std::string& Representations::GzipBody() const {
  std::call_once(gzipOnce_, [this] { gzip_ = Gzip(body_); });
  return gzip_;
}

void WriteRepresentation(Writer& w, const Request& req, const Representations& rep,
                         bool allowGzip) {
  if (rep.Status() != http::status::ok) {
    w.WriteHeader(rep.Status());
    w.Write(std::string_view(rep.Body()));
    return;
  }
  std::string scratch;
  const bool gzip = allowGzip && rep.Compressible() &&
                    AcceptsGzip(FieldList(req, http::field::accept_encoding, scratch));
  const std::string& tag = gzip ? rep.GzipETag() : rep.ETag();
  w.res.set(http::field::etag, tag);
  w.res.set(http::field::vary, "Accept-Encoding");
  w.res.set(http::field::cache_control, "no-cache");
  const std::string_view condition = FieldList(req, http::field::if_none_match, scratch);
  if (!condition.empty() && NoneMatchHits(condition, tag)) {
    w.res.erase(http::field::content_type);
    w.WriteHeader(http::status::not_modified);
    return;
  }
  if (gzip) {
    const std::string& coded = rep.GzipBody();
    w.res.set(http::field::content_encoding, "gzip");
    w.Write(std::string_view(coded));
    return;
  }
  w.Write(std::string_view(rep.Body()));
}

}  // namespace tarnwick::api
