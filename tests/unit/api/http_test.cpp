// HTTP as the API speaks it: the token headers a request presents, the token check wrapped
// around routes, the 401 answer and the bytes written on the wire.
#include "api/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/middleware.hpp"
#include "auth/auth.hpp"

namespace tarnwick::api {
namespace {

using auth::AppToken;

// The same token serves as the configured value and as the token sent, so a case passes only when
// extraction and comparison agree exactly.
constexpr const char* kApi = "apiTokenAbcdefghijklmnopqrstuvwxyz0123456";

// Each header is optional so a case can leave it off entirely, which differs from sending it
// empty, as the "empty agent header" case shows.
struct Headers {
  std::optional<std::string> authorization;
  std::optional<std::string> agent;
  std::optional<std::string> app;
};

// Always an HTTP/1.1 GET of /v1/status, because these tests look only at headers; a header is set
// only when its field holds a value.
Request makeRequest(const Headers& h) {
  Request req{http::verb::get, "/v1/status", 11};
  if (h.authorization) req.set(http::field::authorization, *h.authorization);
  if (h.agent) req.set("X-Agent-Token", *h.agent);
  if (h.app) req.set("X-App-Token", *h.app);
  return req;
}

// The table fixes the precedence: a Bearer prefix in any letter case wins and ends the search even
// when its token is blank, while another scheme, a longer word such as Bearerx, or a tab in place
// of the space falls through to X-Agent-Token. Unicode blanks such as no-break and ideographic
// spaces are trimmed like ASCII ones.
TEST(ExtractToken, BearerFirstThenAgentHeader) {
  struct Case {
    const char* name;
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {"bearer", {"Bearer tok", std::nullopt, std::nullopt}, "tok"},
      {"lower-case prefix", {"bearer tok", std::nullopt, std::nullopt}, "tok"},
      {"mixed-case prefix", {"BeArEr tok", std::nullopt, std::nullopt}, "tok"},
      {"bearer wins over agent header", {"Bearer tok", "other", std::nullopt}, "tok"},
      {"basic is skipped for the agent header", {"Basic dXNlcjpwYXNz", "tok", std::nullopt}, "tok"},
      {"blanks-only bearer ignores the agent header", {"Bearer    ", "tok", std::nullopt}, ""},
      {"unicode-blank bearer ignores the agent header",
       {"Bearer \u00a0\u3000", "tok", std::nullopt},
       ""},
      {"bare prefix (blanks stripped by the parser)", {"Bearer", "tok", std::nullopt}, ""},
      {"bare prefix in lower case", {"bearer", "tok", std::nullopt}, ""},
      {"other scheme word", {"Bearerx", "tok", std::nullopt}, "tok"},
      {"tab after the prefix is not a bearer token",
       {"Bearer\ttok", "other", std::nullopt},
       "other"},
      {"surrounding unicode blanks trimmed",
       {"Bearer \u00a0tok\u2029", std::nullopt, std::nullopt},
       "tok"},
      {"agent header trimmed", {std::nullopt, "\u3000tok\u0085", std::nullopt}, "tok"},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt}, ""},
      {"empty agent header", {std::nullopt, "", std::nullopt}, ""},
  };
  // Each case builds a fresh request, and its name goes into the failure message so a broken row
  // can be found.
  for (const auto& c : cases) {
    Request req = makeRequest(c.headers);
    EXPECT_EQ(ExtractToken(req), c.want) << c.name;
  }
}

// X-App-Token is trimmed of ASCII and Unicode blanks on both ends; an absent header gives the
// empty string.
TEST(ExtractAppToken, TrimmedHeaderOrEmpty) {
  EXPECT_EQ(ExtractAppToken(makeRequest({std::nullopt, std::nullopt, " \u00a01234567890\t"})),
            "1234567890");
  EXPECT_EQ(ExtractAppToken(makeRequest({})), "");
}

// A request passes only when both the app token and the API token match; AppToken() supplies the
// app value that the check expects.
TEST(Authorized, AppTokenThenApiToken) {
  const std::string app = AppToken();
  struct Case {
    const char* name;
    Headers headers;
    std::string configured;
    bool want;
  };
  const std::string bearer = std::string("Bearer ") + kApi;
  // The blanks-only bearer row shows that the agent header is not consulted once a Bearer prefix
  // is present, and the last two rows show that an empty configured token denies every request,
  // even one that sends the token.
  const Case cases[] = {
      {"bearer and app token", {bearer, std::nullopt, app}, kApi, true},
      {"agent header and app token", {std::nullopt, kApi, app}, kApi, true},
      {"lower-case bearer", {std::string("bearer ") + kApi, std::nullopt, app}, kApi, true},
      {"basic falls back to agent header", {"Basic eDp5", kApi, app}, kApi, true},
      {"blanks around both tokens",
       {std::string("Bearer  \u00a0") + kApi + " \u3000", std::nullopt, " " + app + "\u2003"},
       kApi,
       true},
      {"blanks-only bearer with right agent header", {"Bearer   ", kApi, app}, kApi, false},
      {"missing app token", {bearer, std::nullopt, std::nullopt}, kApi, false},
      {"wrong app token", {bearer, std::nullopt, "0000000000"}, kApi, false},
      {"wrong api token", {"Bearer wrong", std::nullopt, app}, kApi, false},
      {"no api token", {std::nullopt, std::nullopt, app}, kApi, false},
      {"empty configured token, nothing sent", {std::nullopt, std::nullopt, app}, "", false},
      {"empty configured token, token sent", {bearer, kApi, app}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Authorized(makeRequest(c.headers), c.configured), c.want) << c.name;
  }
}

// Counting the header range guards against any header beyond Content-Type and X-Agent-Version; the
// JSON body must end in a newline.
TEST(WriteUnauthorized, ExactBodyAndOnlyTwoHeaders) {
  Writer w;
  WriteUnauthorized(w);
  EXPECT_EQ(w.res.result(), http::status::unauthorized);
  EXPECT_EQ(w.res.body(),
            "{\"success\":false,\"error\":\"unauthorized\",\"message\":\"Invalid or missing "
            "token\"}\n");
  EXPECT_EQ(w.res[http::field::content_type], "application/json");
  EXPECT_EQ(w.res["X-Agent-Version"], "1.0.0");
  EXPECT_EQ(std::distance(w.res.begin(), w.res.end()), 2);
}

TEST(Middleware, RejectedRequestsNeverReachTheHandler) {
  const std::string app = AppToken();
  int calls = 0;
  // Counts calls so the test can show that the rejected request never ran the wrapped handler.
  auto next = [&calls](Writer& w, const Request&) {
    ++calls;
    w.Write(std::string_view("ok"));
  };
  std::string token = kApi;
  Writer denied;
  // Right app token but wrong API token: the middleware answers 401 itself.
  Middleware(token, next)(denied, makeRequest({"Bearer nope", std::nullopt, app}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(denied.res.result(), http::status::unauthorized);

  Writer allowed;
  // Both tokens right: the handler runs once and its body reaches the writer.
  Middleware(token, next)(allowed, makeRequest({std::string("Bearer ") + kApi, std::nullopt, app}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(allowed.res.body(), "ok");
}

// The expected output has a status line, headers in the order they were set, CRLF separators and a
// blank line before the body; version 10 or 11 picks the protocol text.
TEST(SerializeResponse, StatusLineHeadersAndBody) {
  struct Case {
    const char* name;
    unsigned version;
    bool head;
    std::string want;
  };
  const Case cases[] = {
      {"http/1.1", 11, false,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nX-Agent-Version: "
       "1.0.0\r\n\r\nbody"},
      {"http/1.0", 10, false,
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain\r\nX-Agent-Version: "
       "1.0.0\r\n\r\nbody"},
      {"head leaves the body out", 11, true,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nX-Agent-Version: "
       "1.0.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Response res{http::status::method_not_allowed, c.version};
    res.set(http::field::content_type, "text/plain");
    res.set("X-Agent-Version", "1.0.0");
    res.body() = "body";
    // Prefilling the buffer shows that SerializeResponse replaces its contents rather than
    // appending to them.
    std::string out = "left over";
    SerializeResponse(res, c.head, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::api
