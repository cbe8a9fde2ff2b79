// The browser page's answers: Accept-Encoding reading, headers, bodies and routing.
#include <gtest/gtest.h>

#include "api/page.hpp"
#include "api_fixture.hpp"

namespace tarnwick::api {
namespace {

using testing::MakeRequest;
using testing::RouterFixture;

// The table fixes how AcceptsGzip reads the header: items are split on commas with blanks and
// empty items skipped, names match whole and without regard to case, "x-gzip" counts as gzip, and
// a q weight of zero (even "0.000") refuses while any weight above zero accepts. An entry naming
// gzip decides over the wildcard in either order, so "*, gzip;q=0" refuses and "*;q=0, gzip"
// accepts.
TEST(Page, AcceptsGzipReadsTheListAndItsWeights) {
  struct Case {
    const char* name;
    const char* header;
    bool want;
  };
  const Case cases[] = {
      {"absent", "", false},
      {"gzip alone", "gzip", true},
      {"browser list", "gzip, deflate, br, zstd", true},
      {"upper case", "GZIP", true},
      {"old alias", "x-gzip", true},
      {"other codings only", "br, deflate", false},
      {"identity only", "identity", false},
      {"refused by weight zero", "gzip;q=0", false},
      {"refused with blanks and long zero", "br , gzip ; q=0.000", false},
      {"low weight still accepts", "gzip;q=0.001", true},
      {"weight one", "gzip;q=1.0", true},
      {"wildcard", "*", true},
      {"wildcard refused", "*;q=0", false},
      {"gzip refused beats wildcard", "*, gzip;q=0", false},
      {"gzip named beats refused wildcard", "*;q=0, gzip", true},
      {"name that only starts like gzip", "gzipped", false},
      {"empty items", ",, ,gzip,", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.name;
  }
}

// A header's value alone cannot tell an absent header from one that is present but empty, so
// presence is checked with find.
bool has(const Response& res, std::string_view name) { return res.find(name) != res.end(); }

TEST(Page, EveryFileIsServedWithItsHeadersWithoutTokens) {
  RouterFixture f;
  // Four entries mean the page plus at least three files, so the loop covers both cache rules.
  ASSERT_GE(ui::Assets().size(), 4u);
  for (const auto& file : ui::Assets()) {
    // Each file is fetched twice: once with no Accept-Encoding and once with a browser-style list
    // that includes gzip.
    for (bool gzip : {false, true}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (gzip) headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
      const std::string name = std::string(file.Path) + (gzip ? " gzip" : " plain");
      Response res = f.router.Handle(MakeRequest("GET", file.Path, headers));
      EXPECT_EQ(res.result_int(), 200) << name;
      EXPECT_EQ(res[http::field::content_type], file.ContentType) << name;
      EXPECT_EQ(res["Content-Security-Policy"], kPagePolicy) << name;
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << name;
      EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << name;
      // Vary is set on both forms because the same path can answer with either body.
      EXPECT_EQ(res[http::field::vary], "Accept-Encoding") << name;
      // The page must be revalidated on each load; the files, named by their content, may be
      // cached for 31536000 seconds (365 days) and never revalidated.
      EXPECT_EQ(res[http::field::cache_control],
                file.Path == "/" ? "no-cache" : "public, max-age=31536000, immutable")
          << name;
      // The plain answer carries no Content-Encoding at all, which reads back as the empty string.
      EXPECT_EQ(res[http::field::content_encoding], gzip ? "gzip" : "") << name;
      EXPECT_EQ(res.body(), gzip ? file.Gzip : file.Body) << name;
      // Content-Length follows the body actually sent, so a gzip answer reports the compressed
      // size.
      EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size())) << name;
    }
  }
}

TEST(Page, FilesAreNamedByContentAndThePageIsNot) {
  const auto files = ui::Assets();
  EXPECT_EQ(files.front().Path, "/");
  EXPECT_FALSE(files.front().Immutable);
  // Page must return the first table entry itself, compared by address, not an equal copy.
  EXPECT_EQ(&ui::Page(), &files.front());
  for (const auto& file : files.subspan(1)) {
    EXPECT_TRUE(file.Path.starts_with("/ui/")) << file.Path;
    EXPECT_TRUE(file.Immutable) << file.Path;
    // Find must map each path back to this same entry.
    EXPECT_EQ(ui::Find(file.Path), &file) << file.Path;
    // The page refers to every file by the relative form of its name.
    EXPECT_NE(files.front().Body.find(file.Path.substr(1)), std::string_view::npos) << file.Path;
    // gzip's magic bytes: the compressed form was made at build time.
    ASSERT_GE(file.Gzip.size(), 2u) << file.Path;
    // The gzip check runs on the files after the page only.
    EXPECT_EQ(static_cast<unsigned char>(file.Gzip[0]), 0x1f) << file.Path;
    EXPECT_EQ(static_cast<unsigned char>(file.Gzip[1]), 0x8b) << file.Path;
  }
}

TEST(Page, OnlyTheNamedFilesAndThePageAreRouted) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    unsigned status;
  };
  // Entry 1 is the first file after the page; the cases take their file from it rather than naming
  // one.
  const std::string someFile(ui::Assets()[1].Path);
  const Case cases[] = {
      {"page", "GET", "/", 200},
      {"page with a query", "GET", "/?x=1", 200},
      {"a file", "GET", someFile, 200},
      {"the folder", "GET", "/ui/", 404},
      {"the folder without slash", "GET", "/ui", 404},
      {"unknown file", "GET", "/ui/app.js", 404},
      {"a file one letter short", "GET", someFile.substr(0, someFile.size() - 1), 404},
      {"a file under another folder", "GET", "/v1" + someFile, 404},
      {"a file with a trailing slash", "GET", someFile + "/", 404},
      {"index by name", "GET", "/index.html", 404},
      {"post to the page", "POST", "/", 405},
      {"head of a file", "HEAD", someFile, 405},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    Response res = f.router.Handle(MakeRequest(c.method, c.target));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // Not-found answers are plain text and do not get the page's security policy.
    if (c.status == 404) {
      EXPECT_EQ(res.body(), "404 page not found\n") << c.name;
      EXPECT_FALSE(has(res, "Content-Security-Policy")) << c.name;
    }
  }
}

TEST(Page, FileAnswersAreCountedUnderOneRoute) {
  RouterFixture f;
  for (const auto& file : ui::Assets()) (void)f.router.Handle(MakeRequest("GET", file.Path));
  (void)f.router.Handle(MakeRequest("GET", "/ui/nope.js"));
  uint64_t files = 0, page = 0, other = 0;
  for (const auto& r : f.router.RequestCounts()) {
    // ByClass[1] holds the 2xx count and ByClass[3] the 4xx count, as the expected totals below
    // show.
    if (r.Route == "/ui/") files = r.ByClass[1];
    if (r.Route == "/") page = r.ByClass[1];
    if (r.Route == "other") other = r.ByClass[3];
  }
  // Every file shares the single "/ui/" route: with four assets, three 200s land there, the page
  // is counted under "/", and the unknown "/ui/nope.js" goes to "other" instead of "/ui/".
  EXPECT_EQ(files, ui::Assets().size() - 1);
  EXPECT_EQ(page, 1u);
  EXPECT_EQ(other, 1u);
}

}  // namespace
}  // namespace tarnwick::api
