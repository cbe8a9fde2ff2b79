// The router without sockets: path matching, redirects, the method guard, the chain's
// order and answers, fault recovery and the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <stdexcept>

#include "api/middleware.hpp"
#include "api_fixture.hpp"

namespace tarnwick::api {
namespace {

using testing::AuthHeaders;
using testing::MakeRequest;
using testing::RouterFixture;

// Content type of the plain-text 404 and 405 answers.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// Its keys come in a different order from the sorted ones WriteError produces, so each body is
// compared as exact bytes.
constexpr const char* kUnauthorized =
    "{\"success\":false,\"error\":\"unauthorized\",\"message\":\"Invalid or missing token\"}\n";
constexpr const char* kMethodNotAllowed =
    "{\"error\":\"method_not_allowed\",\"message\":\"Method not allowed\",\"success\":false}\n";
constexpr const char* kCollecting =
    "{\"error\":\"collecting\",\"message\":\"Metrics are not ready yet\",\"success\":false}\n";
constexpr const char* kInternal =
    "{\"error\":\"internal_error\",\"message\":\"An internal error occurred\","
    "\"success\":false}\n";

bool has(const Response& res, std::string_view name) { return res.find(name) != res.end(); }

// Every answer carries these, whoever wrote it.
void expectServerHeaders(const Response& res, const std::string& name) {
  // Date and a matching Content-Length are expected on every answer, including those written
  // before any handler runs.
  EXPECT_TRUE(has(res, "Date")) << name;
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size())) << name;
}

// These answers come before the chain: none carries X-Agent-Version or Cache-Control. The cases
// fix the order of checks: an unknown path is a 404 whatever the method and tokens, a path that is
// not clean is redirected with its query kept, and only then does the method guard answer 405
// without an Allow header.
TEST(Router, AnswersOutsideTheChain) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    bool withTokens;
    unsigned status;
    std::string body;
    std::string_view contentType;
    const char* location;
  };
  // Dot-dot segments cannot climb above the root: "/../../health" cleans to "/health". A redirect
  // for a method other than GET has an empty body and no content type, only Location.
  const Case cases[] = {
      {"unknown path", "GET", "/nope", true, 404, "404 page not found\n", kPlain, nullptr},
      {"page folder without a file", "GET", "/ui/", true, 404, "404 page not found\n", kPlain,
       nullptr},
      {"v1 alone", "GET", "/v1", true, 404, "404 page not found\n", kPlain, nullptr},
      {"trailing slash", "GET", "/v1/status/", true, 404, "404 page not found\n", kPlain, nullptr},
      {"unknown path beats method", "POST", "/nope", false, 404, "404 page not found\n", kPlain,
       nullptr},
      {"doubled slash", "GET", "/v1//status", true, 301,
       "<a href=\"/v1/status\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8",
       "/v1/status"},
      {"dot segment keeps query", "GET", "/v1/./processes?x=1&y=2", true, 301,
       "<a href=\"/v1/processes?x=1&amp;y=2\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8", "/v1/processes?x=1&y=2"},
      {"dot-dot segment", "GET", "/v1/../health", false, 301,
       "<a href=\"/health\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/health"},
      {"dot-dot above the root", "GET", "/../../health", false, 301,
       "<a href=\"/health\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/health"},
      {"redirect of another method has no body", "POST", "//v1/status", false, 301, "", "",
       "/v1/status"},
      {"post without token", "POST", "/v1/status", false, 405, kMethodNotAllowed, kPlain, nullptr},
      {"head with tokens", "HEAD", "/v1/status", true, 405, kMethodNotAllowed, kPlain, nullptr},
      {"options", "OPTIONS", "/v1/cpu", true, 405, kMethodNotAllowed, kPlain, nullptr},
      {"lower-case get", "get", "/health", false, 405, kMethodNotAllowed, kPlain, nullptr},
      {"post health", "POST", "/health", false, 405, kMethodNotAllowed, kPlain, nullptr},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    auto headers =
        c.withTokens ? AuthHeaders() : std::vector<std::pair<std::string, std::string>>{};
    Response res = f.router.Handle(MakeRequest(c.method, c.target, headers));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    EXPECT_EQ(res[http::field::content_type], c.contentType) << c.name;
    EXPECT_FALSE(has(res, "X-Agent-Version")) << c.name;
    EXPECT_FALSE(has(res, "Cache-Control")) << c.name;
    EXPECT_FALSE(has(res, "Allow")) << c.name;
    // Of all these answers, only the 404 carries nosniff.
    EXPECT_EQ(has(res, "X-Content-Type-Options"), c.status == 404) << c.name;
    EXPECT_EQ(res[http::field::location], c.location ? c.location : "") << c.name;
    expectServerHeaders(res, c.name);
  }
}

// Valid tokens let a request reach the readiness check, which answers 503 until the collector has
// run once. Both tokens are needed: the API token, given as "Authorization: Bearer" or as
// X-Agent-Token, and the app token in X-App-Token.
TEST(Router, TokenChecksComeAfterMethodAndBeforeReadiness) {
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  const std::string app = auth::AppToken();
  const std::string bearer = std::string("Bearer ") + testing::kApiToken;
  const Case cases[] = {
      {"no tokens before readiness", "/v1/disks", {}, 401, kUnauthorized},
      {"api token without app token", "/v1/disks", {{"Authorization", bearer}}, 401, kUnauthorized},
      {"wrong app token",
       "/v1/disks",
       {{"Authorization", bearer}, {"X-App-Token", "1"}},
       401,
       kUnauthorized},
      {"wrong api token",
       "/v1/status",
       {{"Authorization", "Bearer x"}, {"X-App-Token", app}},
       401,
       kUnauthorized},
      {"agent header",
       "/v1/disks",
       {{"X-Agent-Token", testing::kApiToken}, {"X-App-Token", app}},
       503,
       kCollecting},
      {"bearer", "/v1/disks", AuthHeaders(), 503, kCollecting},
      {"query ignored", "/v1/processes?limit=1", AuthHeaders(), 503, kCollecting},
      {"health needs no token", "/health", {}, 200, ""},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    Response res = f.router.Handle(MakeRequest("GET", c.target, c.headers));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // An empty expected body means the body is not checked, as for health, whose timestamp
    // changes.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
    expectServerHeaders(res, c.name);
    // A 401 comes from the authentication step, which sits outside the common headers, so it gets
    // only its content type and version header.
    if (c.status == 401) {
      // Authentication sits outside the common headers: only its own two headers.
      EXPECT_EQ(res[http::field::content_type], "application/json") << c.name;
      EXPECT_EQ(res["X-Agent-Version"], "1.0.0") << c.name;
      EXPECT_FALSE(has(res, "Cache-Control")) << c.name;
      EXPECT_FALSE(has(res, "X-Content-Type-Options")) << c.name;
    } else {
      // Every other answer here has passed through the common-header step.
      EXPECT_EQ(res[http::field::content_type], "application/json") << c.name;
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.name;
      EXPECT_EQ(res[http::field::cache_control], "no-store") << c.name;
      EXPECT_EQ(res["X-Agent-Version"], "1.0.0") << c.name;
    }
  }
}

// With no token configured, an empty bearer value must not match it, so every protected request is
// refused while health stays open.
TEST(Router, EmptyConfiguredTokenRejectsEverything) {
  RouterFixture f;
  f.cfg->Token.clear();
  for (auto headers :
       {AuthHeaders(), std::vector<std::pair<std::string, std::string>>{
                           {"Authorization", "Bearer "}, {"X-App-Token", auth::AppToken()}}}) {
    Response res = f.router.Handle(MakeRequest("GET", "/v1/status", headers));
    EXPECT_EQ(res.result_int(), 401);
  }
  EXPECT_EQ(f.router.Handle(MakeRequest("GET", "/health")).result_int(), 200);
}

TEST(Router, HealthAnswer) {
  RouterFixture f;
  Response res = f.router.Handle(MakeRequest("GET", "/health"));
  EXPECT_EQ(res.result_int(), 200);
  // The timestamp is UTC to the second, in the form 2006-01-02T15:04:05Z.
  EXPECT_TRUE(std::regex_match(
      res.body(), std::regex("\\{\"success\":true,\"service\":\"tarnwick\",\"status\":\"online\","
                             "\"version\":\"1\\.0\\.0\",\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT"
                             "\\d\\d:\\d\\d:\\d\\dZ\"\\}\n")))
      << res.body();
  EXPECT_EQ(res[http::field::cache_control], "no-store");
}

TEST(Router, KeepAliveFollowsTheRequest) {
  RouterFixture f;
  Request req = MakeRequest("GET", "/health");
  // Keep-alive follows the request: kept by default, and dropped with an explicit "Connection:
  // close" echoed back.
  EXPECT_TRUE(f.router.Handle(req).keep_alive());
  req.set(http::field::connection, "close");
  Response closing = f.router.Handle(req);
  EXPECT_FALSE(closing.keep_alive());
  EXPECT_EQ(closing[http::field::connection], "close");
}

TEST(Router, RegistersTheRoutesInOrder) {
  RouterFixture f;
  const std::vector<std::string> want = {"/health",
                                         "/v1/status",
                                         "/v1/cpu",
                                         "/v1/memory",
                                         "/v1/disks",
                                         "/v1/disk-io",
                                         "/v1/network",
                                         "/v1/network/connections",
                                         "/v1/ping",
                                         "/v1/dns",
                                         "/v1/processes",
                                         "/v1/processes/top",
                                         "/v1/ports",
                                         "/v1/services",
                                         "/v1/users",
                                         "/v1/system",
                                         "/v1/alerts",
                                         "/v1/history",
                                         "/v1/history/processes",
                                         "/v1/dashboard",
                                         "/metrics",
                                         "/",
                                         "/ui/"};
  // Paths lists routes in registration order, with the page and the file folder last.
  EXPECT_EQ(f.router.Paths(), want);
}

// The metrics route asks for the API token only; the app token neither helps nor is needed. A
// present Authorization header decides on its own: a bare "Bearer" is refused even beside a valid
// X-Agent-Token.
TEST(Router, MetricsAskForTheApiTokenAlone) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::string app = auth::AppToken();
  const std::string bearer = std::string("Bearer ") + testing::kApiToken;
  const Case cases[] = {
      {"no token", "GET", {}, 401},
      {"app token alone", "GET", {{"X-App-Token", app}}, 401},
      {"wrong bearer token", "GET", {{"Authorization", "Bearer nope"}}, 401},
      {"bearer prefix without token beats the agent header",
       "GET",
       {{"Authorization", "Bearer"}, {"X-Agent-Token", testing::kApiToken}},
       401},
      {"bearer token alone", "GET", {{"Authorization", bearer}}, 200},
      {"agent header alone", "GET", {{"X-Agent-Token", testing::kApiToken}}, 200},
      {"both tokens", "GET", AuthHeaders(), 200},
      {"other methods", "HEAD", {{"Authorization", bearer}}, 405},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    Response res = f.router.Handle(MakeRequest(c.method, "/metrics", c.headers));
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(res.body(), kUnauthorized) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8")
          << c.name;
      EXPECT_EQ(res["X-Agent-Version"], "1.0.0") << c.name;
    }
  }
  // A trailing slash is not the metrics route and is not redirected to it.
  EXPECT_EQ(f.router.Handle(MakeRequest("GET", "/metrics/", AuthHeaders())).result_int(), 404);
}

TEST(Router, MetricsServeTheSnapshotAndCountAnswers) {
  RouterFixture f;
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", std::string("Bearer ") + testing::kApiToken}};
  std::string before = f.router.Handle(MakeRequest("GET", "/metrics", bearer)).body();
  EXPECT_NE(before.find("tarnwick_build_info{version=\"1.0.0\"} 1\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("tarnwick_memory_total_bytes"), std::string::npos)
      << "nothing collected yet";
  // Serving /metrics only reads the latest snapshot and never triggers a collection.
  EXPECT_EQ(f.col->Stats().Get(collector::ScheduleKind::General).Runs, 0u)
      << "a scrape never collects";

  // After one collection the fixture's memory total of 1000 appears; before it the memory series
  // is left out entirely.
  ASSERT_TRUE(f.Collect());
  (void)f.router.Handle(MakeRequest("GET", "/v1/status", AuthHeaders()));
  (void)f.router.Handle(MakeRequest("GET", "/v1/status"));
  (void)f.router.Handle(MakeRequest("GET", "/nowhere"));
  std::string after = f.router.Handle(MakeRequest("GET", "/metrics", bearer)).body();
  // The two scrapes leave a count of one for /metrics, so a scrape is counted only after its own
  // body is rendered. The unauthenticated status request counts as 4xx under its route, and
  // "/nowhere" under "other". No sockets are opened here, so the open-connection gauge reads 0.
  for (const char* want : {
           "tarnwick_memory_total_bytes 1000\n",
           "tarnwick_collections_total{schedule=\"general\"} 1\n",
           "tarnwick_http_requests_total{route=\"/v1/status\",code=\"2xx\"} 1\n",
           "tarnwick_http_requests_total{route=\"/v1/status\",code=\"4xx\"} 1\n",
           "tarnwick_http_requests_total{route=\"/metrics\",code=\"2xx\"} 1\n",
           "tarnwick_http_requests_total{route=\"other\",code=\"4xx\"} 1\n",
           "tarnwick_http_open_connections 0\n",
       }) {
    EXPECT_NE(after.find(want), std::string::npos) << want << "\nin:\n" << after;
  }
}

TEST(Recovery, FaultAnswers500AndTheNextRequestIsServed) {
  RouterFixture f;
  // Handlers throwing a standard exception and a plain int show that both kinds of exception are
  // caught.
  f.router.Register(
      "/v1/boom", [](Writer&, const Request&) { throw std::runtime_error("index out of range"); },
      true);
  f.router.Register(
      "/v1/odd", [](Writer&, const Request&) { throw 42; }, true);

  Response res = f.router.Handle(MakeRequest("GET", "/v1/boom", AuthHeaders()));
  EXPECT_EQ(res.result_int(), 500);
  // A fault turns into the internal-error JSON with the common headers, and the router keeps
  // serving afterwards.
  EXPECT_EQ(res.body(), kInternal);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res["X-Agent-Version"], "1.0.0");
  EXPECT_EQ(res[http::field::cache_control], "no-store");

  EXPECT_EQ(f.router.Handle(MakeRequest("GET", "/v1/odd", AuthHeaders())).result_int(), 500);
  EXPECT_EQ(f.router.Handle(MakeRequest("GET", "/health")).result_int(), 200);

  auto lines = f.logs.Snapshot();
  // One ERROR line per fault: a std::exception logs its what() text with a stack field, and
  // anything else logs "unknown exception".
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"handler panic\" error=\"index out of range\" stack="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("error=\"unknown exception\""), std::string::npos) << lines[1];
  // Tokens never reach the log.
  for (const auto& l : lines) EXPECT_EQ(l.find(testing::kApiToken), std::string::npos);
}

// Once a handler has written a status, a later fault keeps that status and appends the
// internal-error body after the partial one.
TEST(Recovery, FaultAfterTheAnswerBeganKeepsItsStatus) {
  RouterFixture f;
  f.router.Register(
      "/v1/half",
      [](Writer& w, const Request&) {
        WriteJSON(w, http::status::accepted, std::string("partial"));
        throw std::runtime_error("late");
      },
      true);
  Response res = f.router.Handle(MakeRequest("GET", "/v1/half", AuthHeaders()));
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), std::string("\"partial\"\n") + kInternal);
}

TEST(Writers, BodiesAndTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"success envelope", [](Writer& w) { WriteSuccess(w, int64_t{5}); }, 200,
       "{\"data\":5,\"success\":true}\n"},
      {"error map", [](Writer& w) { WriteError(w, http::status::bad_gateway, "c", "m"); }, 502,
       "{\"error\":\"c\",\"message\":\"m\",\"success\":false}\n"},
      {"escaping", [](Writer& w) { WriteJSON(w, http::status::ok, std::string("<a&b>")); }, 200,
       "\"\\u003ca\\u0026b\\u003e\"\n"},
      {"non-finite leaves the body empty", [](Writer& w) { WriteSuccess(w, std::nan("")); }, 200,
       ""},
      {"non-finite keeps its status",
       [](Writer& w) { WriteJSON(w, http::status::created, HUGE_VAL); }, 201, ""},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(w.res.result_int(), c.status) << c.name;
    EXPECT_EQ(w.res.body(), c.body) << c.name;
    // An empty header range shows that every header comes from the chain, never from the writers.
    EXPECT_EQ(w.res.begin(), w.res.end()) << c.name << ": writers set no header";
  }
}

TEST(Target, ParsingAndCleaning) {
  struct Case {
    const char* name;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    const char* clean;
  };
  // ParseTarget splits at the first '?', so "a=1?b" keeps its later '?', and decodes percent
  // escapes in the path, failing on a bad or truncated one. The absolute form drops scheme and
  // host, and an empty path then cleans to "/". CleanPath merges doubled slashes and resolves dot
  // segments, keeps a trailing slash, but "/a/./b/../c/." ends at "/a/c".
  const Case cases[] = {
      {"plain", "/v1/status", true, "/v1/status", "", "/v1/status"},
      {"query", "/v1/status?a=1?b", true, "/v1/status", "a=1?b", "/v1/status"},
      {"escapes decoded", "/v1/%73tatus", true, "/v1/status", "", "/v1/status"},
      {"bad escape", "/v1/%zz", false, "", "", ""},
      {"truncated escape", "/v1/%7", false, "", "", ""},
      {"absolute form", "http://host:9091/v1/cpu?x", true, "/v1/cpu", "x", "/v1/cpu"},
      {"absolute form without path", "http://host", true, "", "", "/"},
      {"not a path", "v1/status", false, "", "", ""},
      {"asterisk", "*", false, "", "", ""},
      {"trailing slash kept", "/a//b/", true, "/a//b/", "", "/a/b/"},
      {"dots", "/a/./b/../c/.", true, "/a/./b/../c/.", "", "/a/c"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    // A failed parse has no fields to compare.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.name;
    EXPECT_EQ(t->rawQuery, c.query) << c.name;
    EXPECT_EQ(CleanPath(t->path), c.clean) << c.name;
  }
}

// A target that cannot be decoded gets a bare 400 with no trailing newline, and the connection is
// not kept alive.
TEST(Router, UnreadableTargetIsABadRequest) {
  RouterFixture f;
  Response res = f.router.Handle(MakeRequest("GET", "/v1/%zz"));
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "400 Bad Request");
  EXPECT_FALSE(res.keep_alive());
}

}  // namespace
}  // namespace tarnwick::api
