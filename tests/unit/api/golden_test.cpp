// Every route's answer, byte for byte, against a committed record of the bytes: the shape of
// the answers must not move when the code behind them is reorganised or cached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api_fixture.hpp"

namespace tarnwick::api {
namespace {

using testing::AuthHeaders;
using testing::MakeRequest;
using testing::RouterFixture;

constexpr const char* kGoldenFile = TARNWICK_FIXTURES "/golden/routes.txt";

/// The text with every RFC 3339 instant (2024-01-15T08:00:00Z) replaced by "TIME".
std::string blankTimes(const std::string& s) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  auto matches = [&](std::size_t at) {
    for (std::size_t k = 0; k < shape.size(); ++k) {
      const char c = s[at + k];
      const bool ok = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
      if (!ok) return false;
    }
    return true;
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + shape.size() <= s.size() && matches(i)) {
      out += "TIME";
      i += shape.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

/// Every answer of the fixture host, before and after two collections, plain and masked.
/// Times of day are the only values that vary between runs, so they are blanked.
std::string allAnswers() {
  std::ostringstream out;
  for (bool demo : {false, true}) {
    RouterFixture f;
    f.cfg->Demonstration = demo;
    for (int collections : {0, 2}) {
      for (int i = 0; i < collections; ++i) f.Collect();
      for (const auto& path : f.router.Paths()) {
        // The JSON API only: other formats carry the process's own live figures.
        if (path != "/health" && path.rfind("/v1/", 0) != 0) continue;
        Response res = f.router.Handle(MakeRequest("GET", path, AuthHeaders()));
        out << "== " << path << " demonstration=" << demo << " collections=" << collections << "\n"
            << res.result_int() << " " << res[http::field::content_type] << "\n"
            << blankTimes(res.body()) << "\n";
      }
    }
  }
  return out.str();
}

TEST(Golden, RouteAnswersAreUnchanged) {
  const std::string got = allAnswers();
  if (const char* update = std::getenv("TARNWICK_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(kGoldenFile, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << kGoldenFile;
  }
  std::ifstream in(kGoldenFile, std::ios::binary);
  ASSERT_TRUE(in) << kGoldenFile << " is missing; run once with TARNWICK_UPDATE_GOLDEN=1";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace tarnwick::api
