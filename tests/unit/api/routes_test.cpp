// The twenty routes: what each answers before the first collection and, once a collection
// is installed, that each writes the snapshot section it names in the right wrapping.
#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.hpp"
#include "records/json.hpp"

namespace tarnwick::api {
namespace {

namespace r = tarnwick::records;
using collector::Snapshot;
using testing::AuthHeaders;
using testing::MakeRequest;
using testing::RouterFixture;

std::string envelope(const std::string& data) {
  return "{\"data\":" + data + ",\"success\":true}\n";
}

TEST(Routes, BeforeTheFirstCollection) {
  RouterFixture f;
  const char* snapshotRoutes[] = {
      "/v1/disks", "/v1/disk-io",  "/v1/network",   "/v1/network/connections",
      "/v1/ping",  "/v1/dns",      "/v1/processes", "/v1/processes/top",
      "/v1/ports", "/v1/services", "/v1/users",     "/v1/system",
      "/v1/alerts"};
  for (const char* path : snapshotRoutes) {
    Response res = f.router.Handle(MakeRequest("GET", path, AuthHeaders()));
    EXPECT_EQ(res.result_int(), 503) << path;
    EXPECT_EQ(res.body(),
              "{\"error\":\"collecting\",\"message\":\"Metrics are not ready yet\","
              "\"success\":false}\n")
        << path;
  }
  // The view routes answer their views' records, never 503.
  struct ViewCase {
    const char* path;
    std::function<std::string()> want;
  };
  const ViewCase views[] = {
      {"/v1/cpu", [&] { return r::ToJson(CPUView(*f.col)); }},
      {"/v1/memory", [&] { return r::ToJson(MemoryView(*f.col)); }},
      {"/v1/dashboard", [&] { return r::ToJson(DashboardView(*f.col)); }},
      {"/v1/history", [&] { return r::ToJson(GeneralHistoryView(*f.col)); }},
      {"/v1/history/processes", [&] { return r::ToJson(ProcessHistoryView(*f.col)); }},
  };
  for (const auto& v : views) {
    Response res = f.router.Handle(MakeRequest("GET", v.path, AuthHeaders()));
    EXPECT_EQ(res.result_int(), 200) << v.path;
    EXPECT_EQ(res.body(), envelope(v.want())) << v.path;
  }
  Response status = f.router.Handle(MakeRequest("GET", "/v1/status", AuthHeaders()));
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_EQ(status.body().rfind("{\"data\":{\"server_name\":", 0), 0U) << status.body();
}

TEST(Routes, SnapshotSectionsOnceReady) {
  RouterFixture f;
  ASSERT_TRUE(f.Collect()) << "one general collection installs a snapshot";
  auto s = ServedSnapshot(*f.col);
  ASSERT_TRUE(s);

  auto count = [](const auto& list) { return list ? static_cast<int32_t>(list->size()) : 0; };
  struct Case {
    const char* path;
    std::string data;
  };
  const Case cases[] = {
      {"/v1/disks", "{\"disks\":" + r::ToJson(s->Disks.Disks) + "}"},
      {"/v1/disk-io", "{\"disks\":" + r::ToJson(s->DiskIO.Disks) + "}"},
      {"/v1/network", r::ToJson(s->Network)},
      {"/v1/network/connections", "{\"connections\":" + r::ToJson(s->Connections.Connections) +
                                      ",\"total\":" + std::to_string(s->Connections.Total) + "}"},
      {"/v1/ping", r::ToJson(s->Ping)},
      {"/v1/dns", r::ToJson(s->DNS)},
      {"/v1/processes", r::ToJson(s->Processes)},
      {"/v1/processes/top",
       r::ToJson(r::ProcessesTopData{s->Top.TopCPU, s->Top.TopMemory, s->Top.TopIO})},
      {"/v1/ports", "{\"ports\":" + r::ToJson(s->Ports.Ports) + "}"},
      {"/v1/services", "{\"services\":" + r::ToJson(s->Services.Services) +
                           ",\"total\":" + std::to_string(count(s->Services.Services)) + "}"},
      {"/v1/users", "{\"users\":" + r::ToJson(s->Users.Users) + "}"},
      {"/v1/system", r::ToJson(s->System)},
      {"/v1/alerts", r::ToJson(r::AlertsData{s->Alerts.Alerts, count(s->Alerts.Alerts)})},
      {"/v1/status", r::ToJson(StatusView(*f.col))},
  };
  for (const auto& c : cases) {
    Response res = f.router.Handle(MakeRequest("GET", c.path, AuthHeaders()));
    EXPECT_EQ(res.result_int(), 200) << c.path;
    EXPECT_EQ(res.body(), envelope(c.data)) << c.path;
  }

  // Values the fake probes chose, seen through the wrapping.
  auto body = [&](const char* path) {
    return f.router.Handle(MakeRequest("GET", path, AuthHeaders())).body();
  };
  EXPECT_NE(body("/v1/network/connections").find(",\"total\":7}"), std::string::npos);
  EXPECT_NE(body("/v1/services").find(",\"total\":3}"), std::string::npos);
  EXPECT_NE(body("/v1/disk-io").find("\"read_bytes\":18446744073709551615"), std::string::npos);
  EXPECT_EQ(body("/v1/users"), envelope("{\"users\":[]}"));
  EXPECT_EQ(body("/v1/processes/top").find("top_io"), std::string::npos);
  EXPECT_NE(body("/v1/status").find("\"status\":\"online\""), std::string::npos);
}

TEST(Routes, AlertsWithoutActiveAlertsAreNull) {
  RouterFixture f;
  ASSERT_TRUE(f.Collect()) << "one general collection installs a snapshot";
  ASSERT_FALSE(ServedSnapshot(*f.col)->Alerts.Alerts)
      << "the fake host stays below every threshold";
  Response res = f.router.Handle(MakeRequest("GET", "/v1/alerts", AuthHeaders()));
  EXPECT_EQ(res.body(), envelope("{\"alerts\":null,\"total\":0}"));
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

TEST(AnswerCache, SerializesOncePerSnapshotAndHistory) {
  AnswerCache cache;
  auto snapA = std::make_shared<int>(1), snapB = std::make_shared<int>(2);
  int made = 0;
  const auto serve = [&](const AnswerCache::Key& key) {
    return cache
        .Get(AnswerCache::kDashboard, key,
             [&](Writer& out) {
               ++made;
               out.WriteHeader(http::status::ok);
               out.Write("answer " + std::to_string(made));
             })
        ->Body();
  };
  EXPECT_EQ(serve({snapA, 1}), "answer 1");
  EXPECT_EQ(serve({snapA, 1}), "answer 1") << "same snapshot and history: the kept bytes";
  EXPECT_EQ(serve({snapA, 2}), "answer 2") << "history appended";
  EXPECT_EQ(serve({snapB, 2}), "answer 3") << "another snapshot installed";
  EXPECT_EQ(cache.Made(AnswerCache::kDashboard), 3u);
  EXPECT_EQ(cache.Made(AnswerCache::kCPU), 0u) << "each route has its own slot";

  // A failing answer is not kept.
  EXPECT_THROW(
      cache.Get(AnswerCache::kCPU, {snapB, 2}, [](Writer&) { throw std::runtime_error("boom"); }),
      std::runtime_error);
  EXPECT_EQ(cache.Made(AnswerCache::kCPU), 0u);
}

TEST(AnswerCache, EqualBytesKeepTheAnswerAndItsGzipForm) {
  AnswerCache cache;
  auto snapA = std::make_shared<int>(1), snapB = std::make_shared<int>(2);
  std::string text(2000, 'a');
  const auto get = [&](const AnswerCache::Key& key) {
    return cache.Get(AnswerCache::kSystem, key, [&](Writer& out) { out.Write(text); });
  };
  const auto first = get({snapA, 1});
  const std::string* coded = &first->GzipBody();
  const auto second = get({snapB, 2});
  EXPECT_EQ(second, first) << "a new install with the same bytes keeps the answer";
  EXPECT_EQ(&second->GzipBody(), coded) << "and does not compress again";
  EXPECT_EQ(cache.Made(AnswerCache::kSystem), 2u);
  text[0] = 'b';
  const auto third = get({snapA, 3});
  EXPECT_NE(third->ETag(), first->ETag());
  EXPECT_EQ(third->Body(), text);
}

// Every route answers what the current snapshot and history hold, after each install of a
// general collection and of the ping section, in both modes.
TEST(Routes, KeptAnswersFollowEveryInstall) {
  for (bool demonstration : {false, true}) {
    SCOPED_TRACE(demonstration ? "demonstration" : "plain");
    testing::LogLines logs;
    auto cfg = testing::TestConfig();
    cfg->Demonstration = demonstration;
    auto log = logs.Logger();
    auto store = std::make_shared<history::Store>(6, 10, 1);
    auto probes = testing::FakeProbes();
    int collections = 0;
    probes.CPU = [&](auto&) {
      r::CPUData c;
      c.UsagePercent = ++collections;
      return c;
    };
    std::string internet = "offline";
    probes.Ping = [&](auto&, const std::vector<config::PingTarget>&) {
      r::PingData d;
      d.InternetStatus = internet;
      return d;
    };
    auto col = std::make_shared<collector::Collector>(cfg, store, log, probes);
    Router router{col, cfg, log};
    const auto get = [&](const char* path) {
      return router.Handle(MakeRequest("GET", path, AuthHeaders())).body();
    };
    const char* routes[] = {"/v1/status",  "/v1/cpu",      "/v1/dashboard",
                            "/v1/history", "/v1/system",   "/v1/history/processes",
                            "/v1/ping",    "/v1/processes"};
    const auto fresh = [&](const char* path) -> std::string {
      const std::string p = path;
      if (p == "/v1/status") return envelope(r::ToJson(StatusView(*col)));
      if (p == "/v1/cpu") return envelope(r::ToJson(CPUView(*col)));
      if (p == "/v1/dashboard") return envelope(r::ToJson(DashboardView(*col)));
      if (p == "/v1/history") return envelope(r::ToJson(GeneralHistoryView(*col)));
      if (p == "/v1/history/processes") return envelope(r::ToJson(ProcessHistoryView(*col)));
      if (p == "/v1/system") return envelope(r::ToJson(ServedSnapshot(*col)->System));
      if (p == "/v1/ping") return envelope(r::ToJson(ServedSnapshot(*col)->Ping));
      return envelope(r::ToJson(ServedSnapshot(*col)->Processes));
    };
    for (int round = 0; round < 3; ++round) {
      col->collectGeneral(base::Context::Background());
      for (const char* path : routes) {
        EXPECT_EQ(get(path), fresh(path)) << path << " round " << round;
        EXPECT_EQ(get(path), fresh(path)) << path << " round " << round << ", asked again";
      }
      EXPECT_NE(get("/v1/cpu").find("\"usage_percent\":" + std::to_string(collections)),
                std::string::npos);
      internet = round % 2 ? "online" : "offline";
      col->collectPing(base::Context::Background());
      EXPECT_NE(get("/v1/status").find("\"internet_status\":\"" + internet + "\""),
                std::string::npos)
          << get("/v1/status");
      EXPECT_EQ(get("/v1/ping"), fresh("/v1/ping"));
    }
  }
}

}  // namespace
}  // namespace tarnwick::api
