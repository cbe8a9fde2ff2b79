// The twenty routes: what each answers before the first collection and, once a collection
// is installed, that each writes the snapshot section it names in the right wrapping.
#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.hpp"
#include "response/json.hpp"

namespace tarnwick::api {
namespace {

namespace r = tarnwick::response;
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
      {"/v1/cpu", [&] { return r::ToJson(f.col->CPUData()); }},
      {"/v1/memory", [&] { return r::ToJson(f.col->MemoryData()); }},
      {"/v1/dashboard", [&] { return r::ToJson(f.col->Dashboard()); }},
      {"/v1/history", [&] { return r::ToJson(f.col->GeneralHistory()); }},
      {"/v1/history/processes", [&] { return r::ToJson(f.col->ProcessHistory()); }},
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
  auto s = f.col->SnapshotForAPI();
  ASSERT_TRUE(s);

  auto count = [](const auto& list) { return list ? static_cast<int32_t>(list->size()) : 0; };
  struct Case {
    const char* path;
    std::string data;
  };
  const Case cases[] = {
      {"/v1/disks", "{\"disks\":" + r::ToJson(s->Disks) + "}"},
      {"/v1/disk-io", "{\"disks\":" + r::ToJson(s->DiskIO) + "}"},
      {"/v1/network", r::ToJson(s->Network)},
      {"/v1/network/connections", "{\"connections\":" + r::ToJson(s->Connections) +
                                      ",\"total\":" + std::to_string(s->ConnectionsTotal) + "}"},
      {"/v1/ping", r::ToJson(s->Ping)},
      {"/v1/dns", r::ToJson(s->DNS)},
      {"/v1/processes", r::ToJson(s->Processes)},
      {"/v1/processes/top", r::ToJson(r::ProcessesTopData{s->TopCPU, s->TopMemory, s->TopIO})},
      {"/v1/ports", "{\"ports\":" + r::ToJson(s->Ports) + "}"},
      {"/v1/services", "{\"services\":" + r::ToJson(s->Services) +
                           ",\"total\":" + std::to_string(count(s->Services)) + "}"},
      {"/v1/users", "{\"users\":" + r::ToJson(s->Users) + "}"},
      {"/v1/system", r::ToJson(s->System)},
      {"/v1/alerts", r::ToJson(r::AlertsData{s->Alerts, count(s->Alerts)})},
      {"/v1/status", r::ToJson(f.col->Status())},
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
  ASSERT_FALSE(f.col->SnapshotForAPI()->Alerts) << "the fake host stays below every threshold";
  Response res = f.router.Handle(MakeRequest("GET", "/v1/alerts", AuthHeaders()));
  EXPECT_EQ(res.body(), envelope("{\"alerts\":null,\"total\":0}"));
}

}  // namespace
}  // namespace tarnwick::api
