// Content negotiation and revalidation: the header parsers as tables, entity tags, gzip
// round trips, and the representation a request gets through the router.
#include "api/encoding.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <regex>

#include "api_fixture.hpp"

namespace tarnwick::api {
namespace {

using testing::AuthHeaders;
using testing::MakeRequest;

// Decodes one whole gzip stream into a buffer of exactly `plainSize` bytes. Any failure, including
// output that would not fit, yields the marker "<not gzip>", which no expected body equals, so a
// bad coding shows up as an ordinary mismatch.
std::string gunzip(std::string_view coded, size_t plainSize) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string out(plainSize, '\0');
  size_t got = 0;
  const auto rc =
      libdeflate_gzip_decompress(d.get(), coded.data(), coded.size(), out.data(), out.size(), &got);
  if (rc != LIBDEFLATE_SUCCESS) return "<not gzip>";
  // Passing `got` lets libdeflate stop short of the buffer, so the text is cut to what was
  // actually written. This is what lets the metrics test pass a 1 MiB upper bound instead of the
  // exact size.
  out.resize(got);
  return out;
}

// A JSON-like body of `n` bytes that compresses well, as the API's answers do.
std::string jsonBody(size_t n) {
  // The loop stops at least 8 bytes short of `n`, so the resize below only pads with blanks. Below
  // 12 bytes the loop never runs and the resize cuts into this opening instead. `n` must be at
  // least 3, or `n - 3` wraps around.
  std::string s = "{\"data\":[";
  while (s.size() + 40 < n) s += "{\"name\":\"eth0\",\"rx_bytes\":12345},";
  s.resize(n - 3, ' ');
  s += "]}\n";
  return s;
}

// Each row is one Accept-Encoding value and whether gzip may be sent. A q of 0 refuses, and
// identity weighted above gzip refuses while a tie goes to gzip. The wildcard lends its weight to
// every unmentioned coding, identity included: "*;q=0.5, gzip;q=0.2" gives identity 0.5 against
// gzip's 0.2, so false. A malformed weight counts as 0, and among several gzip entries the highest
// weight counts.
TEST(AcceptsGzip, QValuesAndWildcards) {
  struct Case {
    const char* name;
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"empty field", "", false},
      {"gzip", "gzip", true},
      {"browser list", "gzip, deflate, br", true},
      {"okhttp", "gzip", true},
      {"letter case", "GZip", true},
      {"x-gzip alias", "x-gzip", true},
      {"gzip refused", "gzip;q=0", false},
      {"gzip refused with blanks and three decimals", "gzip ; q=0.000", false},
      {"upper-case parameter name", "gzip;Q=0", false},
      {"low but positive weight", "gzip;q=0.001", true},
      {"identity only", "identity", false},
      {"br only", "br", false},
      {"br and deflate", "br, deflate;q=0.8", false},
      {"wildcard", "*", true},
      {"wildcard with weight", "*;q=0.5", true},
      {"wildcard refused", "*;q=0", false},
      {"wildcard but gzip refused", "gzip;q=0, *", false},
      {"gzip despite refused wildcard", "*;q=0, gzip", true},
      {"identity preferred by weight", "identity;q=1, gzip;q=0.5", false},
      {"gzip preferred by weight", "identity;q=0.5, gzip;q=1", true},
      {"equal weights choose gzip", "identity;q=0.7, gzip;q=0.7", true},
      {"unmentioned identity prefers nothing", "gzip;q=0.2", true},
      {"wildcard gives identity its weight", "*;q=0.5, gzip;q=0.2", false},
      {"identity refused, gzip allowed", "identity;q=0, gzip", true},
      {"malformed weight counts as refusal", "gzip;q=abc", false},
      {"weight above one is malformed", "gzip;q=1.5", false},
      {"four decimals are malformed", "gzip;q=0.1234", false},
      {"one with decimals", "gzip;q=1.000", true},
      {"other parameters ignored", "gzip;level=9", true},
      {"empty entries skipped", " , ,gzip,", true},
      {"highest weight among gzip entries", "gzip;q=0, x-gzip;q=0.5", true},
      {"name must match exactly", "gzipped, xgzip", false},
  };
  // The case name goes into the failure message, so a failing row can be found without a separate
  // test per row.
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.want) << c.name;
}

// The rows expect weak comparison (an upper-case W/ prefix is ignored) and exact, whole-tag
// equality. A field that is malformed anywhere, such as one with trailing text or an unterminated
// quote, misses entirely even when it contains the matching tag.
TEST(NoneMatchHits, ListsWildcardAndWeakComparison) {
  const std::string tag = "\"0123abcd\"";
  struct Case {
    const char* name;
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {"same tag", "\"0123abcd\"", true},
      {"other tag", "\"0123abce\"", false},
      {"list with one match", "\"aaaa\", \"0123abcd\", \"bbbb\"", true},
      {"list without match", "\"aaaa\",\"bbbb\"", false},
      {"list without blanks", "\"aaaa\",\"0123abcd\"", true},
      {"weak form matches", "W/\"0123abcd\"", true},
      {"weak form in a list", "\"x\", W/\"0123abcd\"", true},
      {"wildcard", "*", true},
      {"wildcard with blanks", "  *  ", true},
      {"unquoted tag", "0123abcd", false},
      {"lower-case weak prefix is not a prefix", "w/\"0123abcd\"", false},
      {"unterminated tag", "\"0123abcd", false},
      {"garbage after a matching tag", "\"0123abcd\" x", false},
      {"comma inside a tag is part of it", "\"0123,abcd\"", false},
      {"empty list", " , ", false},
      {"prefix of the tag", "\"0123\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoneMatchHits(c.value, tag), c.want) << c.name;
  // The weak prefix is also ignored on the server's own tag, which the table cannot show because
  // `tag` is strong.
  EXPECT_TRUE(NoneMatchHits("\"0123abcd\"", "W/\"0123abcd\"")) << "weak on our side too";
}

// Repeated If-None-Match fields are expected to read as one list joined with ", ". An absent field
// reads as empty text. `scratch` is storage supplied by the caller.
TEST(FieldList, RepeatedFieldsFormOneList) {
  Request req = MakeRequest("GET", "/v1/status");
  std::string scratch;
  EXPECT_EQ(FieldList(req, http::field::if_none_match, scratch), "");
  req.insert(http::field::if_none_match, "\"a\"");
  EXPECT_EQ(FieldList(req, http::field::if_none_match, scratch), "\"a\"");
  req.insert(http::field::if_none_match, "\"b\", \"c\"");
  EXPECT_EQ(FieldList(req, http::field::if_none_match, scratch), "\"a\", \"b\", \"c\"");
}

// The tag is 32 lower-case hex digits in quotes and depends only on the bytes: equal input gives
// equal tags, while "" and a single NUL differ. With a suffix, the text goes before the closing
// quote. Offset 33 is one quote plus 32 digits, so "x" with "-gz" gives the same hex followed by
// -gz inside the quotes.
TEST(EntityTag, FollowsTheBytes) {
  const std::string a = EntityTag("{\"data\":1}\n");
  EXPECT_TRUE(std::regex_match(a, std::regex("\"[0-9a-f]{32}\""))) << a;
  EXPECT_EQ(EntityTag("{\"data\":1}\n"), a);
  EXPECT_NE(EntityTag("{\"data\":2}\n"), a);
  EXPECT_NE(EntityTag(""), EntityTag(std::string(1, '\0')));
  EXPECT_EQ(EntityTag("x", "-gz"), EntityTag("x").insert(33, "-gz"));
}

TEST(Gzip, RoundTripsAndShrinksJson) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1024}, size_t{20000}, size_t{300000}}) {
    // jsonBody needs at least 3 bytes, so the 0- and 1-byte inputs are cut from a 3-byte body.
    const std::string plain = jsonBody(std::max<size_t>(n, 3)).substr(0, n);
    const std::string coded = Gzip(plain);
    // A gzip member wraps the deflate data in a 10-byte header and an 8-byte trailer (CRC-32 and
    // length), so even empty input codes to at least 18 bytes.
    ASSERT_GE(coded.size(), 18U) << n;
    // 0x1f 0x8b are gzip's two magic bytes.
    EXPECT_EQ(static_cast<unsigned char>(coded[0]), 0x1f) << n;
    EXPECT_EQ(static_cast<unsigned char>(coded[1]), 0x8b) << n;
    EXPECT_EQ(gunzip(coded, plain.size()), plain) << n;
    if (n >= 1024) {
      // From 1 KiB up, the repetitive JSON must shrink to under a quarter of its size, for example
      // 20000 bytes to under 5000.
      EXPECT_LT(coded.size() * 4, plain.size()) << n;
    }
    // The coding must be deterministic, since the gzip tag and any stored coded body assume equal
    // input gives equal output.
    EXPECT_EQ(Gzip(plain), coded) << "the same bytes give the same coding, " << n;
  }
}

TEST(WriteRepresentation, ChoosesCodingAndRevalidates) {
  // 4000 bytes lies above the 1 KiB threshold and 1023 one byte below it. The 503 body is large
  // enough to compress, so only its error status keeps it plain.
  const Representations big(http::status::ok, jsonBody(4000));
  const Representations small(http::status::ok, jsonBody(1023));
  const Representations error(http::status::service_unavailable, jsonBody(2000));
  enum Form { kIdentity, kGzip, kNotModified };
  struct Case {
    const char* name;
    const Representations* rep;
    const char* acceptEncoding;  // null: absent
    std::string ifNoneMatch;     // empty: absent
    bool allowGzip;
    Form want;
  };
  // Each coding has its own tag, and a tag only revalidates the representation it names. A gzip
  // tag on a request without Accept-Encoding gets a full identity answer, and the reverse gets a
  // full gzip one. The wildcard revalidates whatever would be sent, even the small body.
  const Case cases[] = {
      {"no header", &big, nullptr, "", true, kIdentity},
      {"gzip", &big, "gzip", "", true, kGzip},
      {"gzip refused", &big, "gzip;q=0", "", true, kIdentity},
      {"identity", &big, "identity", "", true, kIdentity},
      {"br only", &big, "br", "", true, kIdentity},
      {"wildcard", &big, "*", "", true, kGzip},
      {"under 1 KiB stays identity", &small, "gzip", "", true, kIdentity},
      {"not kept: identity", &big, "gzip", "", false, kIdentity},
      {"identity tag, identity asked", &big, nullptr, big.ETag(), true, kNotModified},
      {"gzip tag, gzip asked", &big, "gzip", big.GzipETag(), true, kNotModified},
      {"identity tag, gzip asked", &big, "gzip", big.ETag(), true, kGzip},
      {"gzip tag, identity asked", &big, nullptr, big.GzipETag(), true, kIdentity},
      {"list with one match", &big, "gzip", "\"old\", " + big.GzipETag(), true, kNotModified},
      {"weak form", &big, nullptr, "W/" + big.ETag(), true, kNotModified},
      {"wildcard tag", &small, nullptr, "*", true, kNotModified},
      {"stale tag", &big, "gzip", EntityTag("older bytes", "-gz"), true, kGzip},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", "/v1/dashboard");
    if (c.acceptEncoding != nullptr) req.set(http::field::accept_encoding, c.acceptEncoding);
    if (!c.ifNoneMatch.empty()) req.set(http::field::if_none_match, c.ifNoneMatch);
    Writer w;
    w.res.set(http::field::content_type, "application/json");
    WriteRepresentation(w, req, *c.rep, c.allowGzip);
    const Response& res = w.res;
    // Vary and no-cache are expected on every answer, 304 included. Caches then keep the two
    // codings apart and must revalidate before reusing either.
    EXPECT_EQ(res[http::field::vary], "Accept-Encoding") << c.name;
    EXPECT_EQ(res[http::field::cache_control], "no-cache") << c.name;
    switch (c.want) {
      case kIdentity:
        EXPECT_EQ(res.result_int(), 200) << c.name;
        EXPECT_EQ(res.body(), c.rep->Body()) << c.name;
        EXPECT_EQ(res[http::field::etag], c.rep->ETag()) << c.name;
        EXPECT_EQ(res.count(http::field::content_encoding), 0U) << c.name;
        break;
      case kGzip:
        EXPECT_EQ(res.result_int(), 200) << c.name;
        EXPECT_EQ(gunzip(res.body(), c.rep->Body().size()), c.rep->Body()) << c.name;
        EXPECT_EQ(res[http::field::etag], c.rep->GzipETag()) << c.name;
        EXPECT_EQ(res[http::field::content_encoding], "gzip") << c.name;
        break;
      // A 304 still carries the tag but no body, Content-Type or Content-Encoding.
      case kNotModified:
        EXPECT_EQ(res.result_int(), 304) << c.name;
        EXPECT_EQ(res.body(), "") << c.name;
        EXPECT_FALSE(res[http::field::etag].empty()) << c.name;
        EXPECT_EQ(res.count(http::field::content_type), 0U) << c.name;
        EXPECT_EQ(res.count(http::field::content_encoding), 0U) << c.name;
        break;
    }
    // Content-Type is set on the writer before the call at 730, so this checks that
    // WriteRepresentation keeps it on full answers and removes it on a 304.
    EXPECT_EQ(res[http::field::content_type], c.want == kNotModified ? "" : "application/json")
        << c.name;
  }
  EXPECT_NE(big.ETag(), big.GzipETag()) << "two representations, two tags";

  // Errors go as they are: no tag, no coding, no revalidation.
  for (const char* inm : {"*", ""}) {
    // This runs once with If-None-Match "*" and once without it. Even a wildcard must not turn an
    // error into a 304, and a gzip-capable client still gets the plain body.
    Request req = MakeRequest("GET", "/v1/disks");
    req.set(http::field::accept_encoding, "gzip");
    if (*inm != '\0') req.set(http::field::if_none_match, inm);
    Writer w;
    WriteRepresentation(w, req, error);
    EXPECT_EQ(w.res.result_int(), 503);
    EXPECT_EQ(w.res.body(), error.Body());
    EXPECT_EQ(w.res.count(http::field::etag), 0U);
    EXPECT_EQ(w.res.count(http::field::content_encoding), 0U);
    // An error representation reports an empty tag, which is why no ETag field is written for it.
    EXPECT_TRUE(error.ETag().empty());
  }
}

// All four threads must get the address of one and the same string. The coded body is therefore
// kept in the object after it is first made, rather than produced again for each caller.
TEST(Representations, GzipMadeOnceAcrossThreads) {
  const Representations rep(http::status::ok, jsonBody(50000));
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &rep.GzipBody(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(gunzip(*seen[0], rep.Body().size()), rep.Body());
}

// A collector whose process list makes /v1/processes several KiB, so it is compressed.
struct BigFixture {
  testing::LogLines logs;
  std::shared_ptr<config::Config> cfg = testing::TestConfig();
  std::shared_ptr<base::Logger> log = logs.Logger();
  std::shared_ptr<history::Store> store = std::make_shared<history::Store>(6, 10, 1);
  int collections = 0;
  std::shared_ptr<collector::Collector> col;
  std::unique_ptr<Router> router;

  BigFixture() {
    auto probes = testing::FakeProbes();
    // The lambda captures `this` and reads `collections` when the collector calls it, not when it
    // is installed. Each Collect therefore yields 60 processes with a new CPU figure.
    probes.Processes = [this](auto&, auto&, auto&) {
      collector::ProcessResults pr;
      std::vector<r::ProcessInfo> list;
      for (int i = 1; i <= 60; ++i) {
        r::ProcessInfo pi;
        pi.PID = i;
        pi.Name = "worker-" + std::to_string(i);
        pi.User = "root";
        // Changes with every collection, so each one gives new bytes.
        pi.CPUPercent = collections;
        list.push_back(pi);
      }
      pr.Processes.Total = static_cast<int32_t>(list.size());
      pr.Processes.Processes = std::move(list);
      return pr;
    };
    // The probes must be complete before the collector is built, since they are passed to it here.
    // The router is built after the collector it reads from.
    col = std::make_shared<collector::Collector>(cfg, store, log, probes);
    router = std::make_unique<Router>(col, cfg, log);
  }
  void Collect() {
    // The count is raised before collecting so the probe sees the new value during this
    // collection.
    ++collections;
    col->CollectGeneral(base::Context::Background());
  }
  // With `tokens` false no token headers are sent, so only `extra` reaches the router.
  Response Get(const char* path, std::vector<std::pair<std::string, std::string>> extra = {},
               bool tokens = true) const {
    auto headers = tokens ? AuthHeaders() : std::vector<std::pair<std::string, std::string>>{};
    for (auto& h : extra) headers.push_back(std::move(h));
    return router->Handle(MakeRequest("GET", path, headers));
  }
};

// Before any collection the answer is a 503 with no-store and no tag or coding. After a
// collection, the identity body must equal the envelope built from the served snapshot, and the
// coded body must decode back to it. The two must also carry different tags.
TEST(Revalidation, ThroughTheRouter) {
  BigFixture f;
  const Response before = f.Get("/v1/processes", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(before.result_int(), 503);
  EXPECT_EQ(before.count(http::field::etag), 0U);
  EXPECT_EQ(before.count(http::field::content_encoding), 0U);
  EXPECT_EQ(before[http::field::cache_control], "no-store");

  f.Collect();
  const Response plain = f.Get("/v1/processes");
  const Response coded = f.Get("/v1/processes", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_EQ(plain.result_int(), 200);
  ASSERT_GE(plain.body().size(), kGzipMinBytes);
  EXPECT_EQ(plain.body(),
            "{\"data\":" + r::ToJson(ServedSnapshot(*f.col)->Processes) + ",\"success\":true}\n")
      << "identity bytes as ever";
  EXPECT_EQ(coded[http::field::content_encoding], "gzip");
  EXPECT_EQ(gunzip(coded.body(), plain.body().size()), plain.body());
  // Content-Length must count the coded bytes, not the plain ones.
  EXPECT_EQ(coded[http::field::content_length], std::to_string(coded.body().size()));
  EXPECT_NE(plain[http::field::etag], coded[http::field::etag]);
  for (const Response* res : {&plain, &coded}) {
    EXPECT_EQ((*res)[http::field::vary], "Accept-Encoding");
    EXPECT_EQ((*res)[http::field::cache_control], "no-cache");
    EXPECT_EQ((*res)[http::field::content_type], "application/json");
  }

  const std::string tag(coded[http::field::etag]);
  const Response same =
      f.Get("/v1/processes", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  // Sending the gzip tag with a gzip request gives a 304 without Content-Length but with the same
  // tag. X-Agent-Version is still present.
  EXPECT_EQ(same.result_int(), 304);
  EXPECT_EQ(same.body(), "");
  EXPECT_EQ(same.count(http::field::content_length), 0U);
  EXPECT_EQ(same[http::field::etag], tag);
  EXPECT_EQ(same["X-Agent-Version"], "1.0.0");

  const Response stranger = f.Get(
      "/v1/processes", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}}, /*tokens=*/false);
  // A matching tag from a client without tokens still gets 401, with neither tag nor coding, so
  // validators cannot reveal anything before the tokens are checked.
  EXPECT_EQ(stranger.result_int(), 401) << "tokens before validators";
  EXPECT_EQ(stranger.count(http::field::etag), 0U);
  EXPECT_EQ(stranger.count(http::field::content_encoding), 0U);

  f.Collect();
  const Response next =
      f.Get("/v1/processes", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  // The second collection changes every CPU figure, so the old tag is stale and a full coded
  // answer follows.
  EXPECT_EQ(next.result_int(), 200) << "a new collection, new bytes";
  EXPECT_NE(next[http::field::etag], tag);
  EXPECT_EQ(next[http::field::content_encoding], "gzip");

  const Response head = f.router->Handle(MakeRequest("HEAD", "/v1/processes", AuthHeaders()));
  // HEAD is not among the methods the router accepts here, and gzip support does not change that.
  EXPECT_EQ(head.result_int(), 405) << "other methods as ever";
}

TEST(Revalidation, UnchangedBytesKeepTheirTagAcrossCollections) {
  BigFixture f;
  f.Collect();
  const Response first = f.Get("/v1/system", {{"Accept-Encoding", "gzip"}});
  f.Collect();
  const Response second =
      f.Get("/v1/system", {{"If-None-Match", std::string(first[http::field::etag])}});
  // The 304 also depends on the first answer having been identity, because a gzip tag never
  // matches a request without Accept-Encoding. The system section must therefore be under the 1
  // KiB threshold.
  EXPECT_EQ(second.result_int(), 304) << "the system section did not change";
}

TEST(Revalidation, MetricsScrapesGzip) {
  BigFixture f;
  f.Collect();
  // These are only the Authorization header and Accept-Encoding, without X-App-Token. The 200
  // below therefore shows /metrics accepts the bearer token alone.
  const std::vector<std::pair<std::string, std::string>> prometheus = {
      {"Authorization", std::string("Bearer ") + testing::kApiToken}, {"Accept-Encoding", "gzip"}};
  const Response coded = f.router->Handle(MakeRequest("GET", "/metrics", prometheus));
  ASSERT_EQ(coded.result_int(), 200);
  EXPECT_EQ(coded[http::field::content_encoding], "gzip");
  // The decoded size is not known in advance, so a 1 MiB buffer is passed and gunzip trims it to
  // what was written.
  const std::string text = gunzip(coded.body(), 1 << 20);
  // rfind with position 0 is a starts-with check: the text must open with a "# HELP " line.
  EXPECT_EQ(text.rfind("# HELP ", 0), 0U) << text.substr(0, 80);
  EXPECT_NE(text.find("tarnwick_build_info"), std::string::npos);
  EXPECT_EQ(coded[http::field::content_type], kMetricsContentType);
  EXPECT_FALSE(coded[http::field::etag].empty());

  const Response plain = f.router->Handle(MakeRequest("GET", "/metrics", {prometheus.front()}));
  EXPECT_EQ(plain.count(http::field::content_encoding), 0U);
  EXPECT_EQ(plain.body().rfind("# HELP ", 0), 0U);
}

}  // namespace
}  // namespace tarnwick::api
