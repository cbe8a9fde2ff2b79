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

// Builds the success envelope the router writes around a route's data: data first, then success,
// then a newline. For data `{}` the expected body is `{"data":{},"success":true}` followed by
// "\n". Every comparison below therefore checks the wrapping byte for byte, key order included.
std::string envelope(const std::string& data) {
  return "{\"data\":" + data + ",\"success\":true}\n";
}

// Before any collection installs a snapshot, the routes that read a snapshot section refuse with
// 503. The view routes and the status route still answer 200.
TEST(Routes, BeforeTheFirstCollection) {
  RouterFixture f;
  // These thirteen routes read a section of the served snapshot directly. With none installed,
  // each must answer the "collecting" error rather than write empty sections.
  const char* snapshotRoutes[] = {
      "/v1/disks", "/v1/disk-io",  "/v1/network",   "/v1/network/connections",
      "/v1/ping",  "/v1/dns",      "/v1/processes", "/v1/processes/top",
      "/v1/ports", "/v1/services", "/v1/users",     "/v1/system",
      "/v1/alerts"};
  for (const char* path : snapshotRoutes) {
    Response res = f.router.Handle(MakeRequest("GET", path, AuthHeaders()));
    // The streamed path names the failing route, since one loop covers all thirteen.
    EXPECT_EQ(res.result_int(), 503) << path;
    EXPECT_EQ(res.body(),
              "{\"error\":\"collecting\",\"message\":\"Metrics are not ready yet\","
              "\"success\":false}\n")
        << path;
  }
  // The view routes answer their views' records, never 503: the empty fallbacks, and the
  // history's sizes from the fixture's store (6 samples, 10 s, 1 minute).
  struct ViewCase {
    const char* path;
    const char* want;
  };
  // Before a snapshot, each view holds zero numbers, empty strings and null where a list was never
  // set. The two history routes differ: their sizes come from the store, and their samples are an
  // empty array rather than null.
  const ViewCase views[] = {
      {"/v1/cpu",
       R"({"model":"","cores":0,"threads":0,"usage_percent":0,"per_core_usage":null,"load_average":{"one_minute":0,"five_minutes":0,"fifteen_minutes":0},"temperature_celsius":null,"history":{"interval_seconds":0,"samples":null}})"},
      {"/v1/memory",
       R"({"total_bytes":0,"used_bytes":0,"free_bytes":0,"available_bytes":0,"cached_bytes":0,"usage_percent":0,"swap_total_bytes":0,"swap_used_bytes":0,"swap_free_bytes":0,"swap_usage_percent":0,"history":{"interval_seconds":0,"samples":null}})"},
      {"/v1/dashboard",
       R"({"status":{"server_name":"","hostname":"","status":"","uptime_seconds":0,"internet_status":"","last_updated":""},"cpu":{"usage_percent":0,"cores":0,"load_average":{"one_minute":0,"five_minutes":0,"fifteen_minutes":0}},"memory":{"usage_percent":0,"total_bytes":0,"used_bytes":0},"disk":{"mount_point":"","usage_percent":0,"total_bytes":0,"used_bytes":0},"alerts_count":0,"ports_with_issues":0,"top_cpu":null,"top_memory":null,"recent_history":null})"},
      {"/v1/history",
       R"({"interval_seconds":10,"history_minutes":1,"capacity":6,"sample_count":0,"samples":[]})"},
      {"/v1/history/processes", R"({"interval_seconds":10,"history_minutes":1,"samples":[]})"},
  };
  for (const auto& v : views) {
    Response res = f.router.Handle(MakeRequest("GET", v.path, AuthHeaders()));
    EXPECT_EQ(res.result_int(), 200) << v.path;
    EXPECT_EQ(res.body(), envelope(v.want)) << v.path;
  }
  Response status = f.router.Handle(MakeRequest("GET", "/v1/status", AuthHeaders()));
  EXPECT_EQ(status.result_int(), 200);
  // rfind from position 0 matches only at the start, so this checks that the body opens with the
  // envelope and server_name without comparing the rest.
  EXPECT_EQ(status.body().rfind("{\"data\":{\"server_name\":", 0), 0U) << status.body();
}

TEST(Routes, SnapshotSectionsOnceReady) {
  RouterFixture f;
  // Without an installed snapshot every case below would get the 503 answer, so the test stops
  // here if collection fails.
  ASSERT_TRUE(f.Collect()) << "one general collection installs a snapshot";
  // The snapshot is read back so the status case can build its expected last_updated from the same
  // Updated time the route formats.
  auto s = ServedSnapshot(*f.col);
  ASSERT_TRUE(s);

  // What the fake probes report, written out in each route's wrapping; the status view
  // carries the collection's own time.
  struct Case {
    const char* path;
    std::string data;
  };
  // Expected bodies follow what the fake probes report, in exact key order. Connections lists two
  // entries yet writes total 7, so the route writes the section's own total rather than counting
  // the list. Users is an empty array, while ports, ping targets and alerts are null because those
  // lists stay unset.
  const Case cases[] = {
      {"/v1/disks",
       R"({"disks":[{"device":"/dev/sda1","mount_point":"/","filesystem":"ext4","total_bytes":100,"used_bytes":40,"free_bytes":60,"usage_percent":40}]})"},
      {"/v1/disk-io",
       R"({"disks":[{"device":"sda","read_bytes":18446744073709551615,"write_bytes":0,"read_count":0,"write_count":0,"read_time_ms":0,"write_time_ms":0}]})"},
      {"/v1/network",
       R"({"primary_interface":"eth0","interfaces":[{"name":"eth0","mac":"","ips":["192.0.2.10/24"],"rx_bytes":0,"tx_bytes":0,"rx_packets":0,"tx_packets":0,"rx_errors":0,"tx_errors":0,"is_up":true}],"total_rx_bytes":0,"total_tx_bytes":0})"},
      {"/v1/network/connections",
       R"({"connections":[{"protocol":"tcp","local_address":"127.0.0.1:22","remote_address":"127.0.0.1:50000","state":"ESTABLISHED"},{"protocol":"tcp","local_address":"127.0.0.1:22","remote_address":"127.0.0.1:50000","state":"ESTABLISHED"}],"total":7})"},
      {"/v1/ping", R"({"internet_status":"","targets":null})"},
      {"/v1/dns", R"({"configured_servers":null,"tests":null})"},
      {"/v1/processes",
       R"({"total":1,"processes":[{"pid":1,"name":"init","user":"root","cpu_percent":0,"memory_percent":0,"memory_rss_bytes":0,"status":"","running_seconds":0,"command":""}]})"},
      {"/v1/processes/top",
       R"({"top_cpu":[{"pid":1,"name":"init","cpu_percent":0,"memory_percent":0,"user":"root"}],"top_memory":[{"pid":1,"name":"init","cpu_percent":0,"memory_percent":0,"user":"root"}]})"},
      {"/v1/ports", R"({"ports":null})"},
      {"/v1/services",
       R"({"services":[{"name":"ssh.service","status":"running","active":true,"enabled":true,"description":"OpenBSD Secure Shell server"},{"name":"ssh.service","status":"running","active":true,"enabled":true,"description":"OpenBSD Secure Shell server"},{"name":"ssh.service","status":"running","active":true,"enabled":true,"description":"OpenBSD Secure Shell server"}],"total":3})"},
      {"/v1/users", R"({"users":[]})"},
      {"/v1/system",
       R"({"hostname":"testhost","os":"debian","os_version":"12","kernel":"6.1.0","architecture":"x86_64","timezone":"","uptime_seconds":3600,"boot_time":"","cpu_cores":2,"total_memory_bytes":0,"temperature_celsius":null})"},
      {"/v1/alerts", R"({"alerts":null,"total":0})"},
      {"/v1/status",
       R"({"server_name":"test server","hostname":"testhost","status":"online","uptime_seconds":3600,"os":"debian 12","kernel":"6.1.0","architecture":"x86_64","agent_version":"1.0.0","cpu_usage_percent":12.5,"memory_usage_percent":25,"disk_usage_percent":40,"load_average":{"one_minute":0,"five_minutes":0,"fifteen_minutes":0},"internet_status":"","last_updated":")" +
           r::RFC3339(s->Updated) + "\"}"},
  };
  // Each route is asked once and its whole body compared, so a renamed or reordered field fails
  // with the path named.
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
  // The read count must appear with all its digits, as the probe gave it.
  EXPECT_NE(body("/v1/disk-io").find("\"read_bytes\":18446744073709551615"), std::string::npos);
  // An empty user list is written as [] and never as null.
  EXPECT_EQ(body("/v1/users"), envelope("{\"users\":[]}"));
  // The top-processes answer carries only top_cpu and top_memory; no top_io key is written.
  EXPECT_EQ(body("/v1/processes/top").find("top_io"), std::string::npos);
  EXPECT_NE(body("/v1/status").find("\"status\":\"online\""), std::string::npos);
}

TEST(Routes, AlertsWithoutActiveAlertsAreNull) {
  RouterFixture f;
  ASSERT_TRUE(f.Collect()) << "one general collection installs a snapshot";
  // Precondition: the fake host raises no alert, so the list is unset rather than empty.
  ASSERT_FALSE(ServedSnapshot(*f.col)->Alerts.Alerts)
      << "the fake host stays below every threshold";
  Response res = f.router.Handle(MakeRequest("GET", "/v1/alerts", AuthHeaders()));
  // An unset alert list is written as null with total 0, not as an empty array.
  EXPECT_EQ(res.body(), envelope("{\"alerts\":null,\"total\":0}"));
}

}  // namespace
}  // namespace tarnwick::api

namespace tarnwick::api {
namespace {

// Each slot keeps one built answer and rebuilds it only when the key changes. The key pairs a
// snapshot object with a history count.
TEST(AnswerCache, SerializesOncePerSnapshotAndHistory) {
  AnswerCache cache;
  // Only the dashboard slot is served; cpu's count of builds shows that slots do not share
  // answers.
  const size_t dashboard = cache.AddSlot(), cpu = cache.AddSlot();
  auto snapA = std::make_shared<int>(1), snapB = std::make_shared<int>(2);
  // Counts writer calls, and each answer embeds the count, so a rebuilt answer can be told from a
  // kept one.
  int made = 0;
  const auto serve = [&](const AnswerCache::Key& key) {
    return cache
        .Get(dashboard, key,
             [&](Writer& out) {
               ++made;
               out.WriteHeader(http::status::ok);
               out.Write("answer " + std::to_string(made));
             })
        ->Body();
  };
  // Trace: key {A,1} builds answer 1, and the same key returns it again. {A,2} builds answer 2
  // because the history count grew. {B,2} builds answer 3 because another snapshot is installed.
  EXPECT_EQ(serve({snapA, 1}), "answer 1");
  EXPECT_EQ(serve({snapA, 1}), "answer 1") << "same snapshot and history: the kept bytes";
  EXPECT_EQ(serve({snapA, 2}), "answer 2") << "history appended";
  EXPECT_EQ(serve({snapB, 2}), "answer 3") << "another snapshot installed";
  EXPECT_EQ(cache.Made(dashboard), 3u);
  EXPECT_EQ(cache.Made(cpu), 0u) << "each route has its own slot";

  // A failing answer is not kept.
  EXPECT_THROW(cache.Get(cpu, {snapB, 2}, [](Writer&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The throwing writer's exception leaves Get, the cpu slot's count stays 0, and nothing is kept
  // for that key.
  EXPECT_EQ(cache.Made(cpu), 0u);
}

// When a new key yields the same bytes as the kept answer, the cache returns that same answer
// object and reuses its compressed form.
TEST(AnswerCache, EqualBytesKeepTheAnswerAndItsGzipForm) {
  AnswerCache cache;
  const size_t system = cache.AddSlot();
  auto snapA = std::make_shared<int>(1), snapB = std::make_shared<int>(2);
  std::string text(2000, 'a');
  const auto get = [&](const AnswerCache::Key& key) {
    return cache.Get(system, key, [&](Writer& out) { out.Write(text); });
  };
  const auto first = get({snapA, 1});
  // The address of the compressed body is recorded so a later pointer comparison can show no
  // second compression happened.
  const std::string* coded = &first->GzipBody();
  const auto second = get({snapB, 2});
  EXPECT_EQ(second, first) << "a new install with the same bytes keeps the answer";
  EXPECT_EQ(&second->GzipBody(), coded) << "and does not compress again";
  // Made is 2 because the writer ran for both keys even though the bytes matched. The count tracks
  // builds, not distinct answers.
  EXPECT_EQ(cache.Made(system), 2u);
  // One changed byte makes the next build differ, so a new answer with its own ETag replaces the
  // kept one.
  text[0] = 'b';
  const auto third = get({snapA, 3});
  EXPECT_NE(third->ETag(), first->ETag());
  EXPECT_EQ(third->Body(), text);
}

// Every route answers what the current snapshot and history hold, after each install of a
// general collection and of the ping section, in both modes.
TEST(Routes, KeptAnswersFollowEveryInstall) {
  // The scenario runs twice, with Demonstration off and on; SCOPED_TRACE labels any failure with
  // the mode.
  for (bool demonstration : {false, true}) {
    SCOPED_TRACE(demonstration ? "demonstration" : "plain");
    testing::LogLines logs;
    auto cfg = testing::TestConfig();
    cfg->Demonstration = demonstration;
    auto log = logs.Logger();
    auto store = std::make_shared<history::Store>(6, 10, 1);
    auto probes = testing::FakeProbes();
    int collections = 0;
    // The CPU probe reports the running collection count as usage, so the rounds install 1, 2 and
    // 3 in turn.
    probes.CPU = [&](auto&, auto&) {
      r::CPUData c;
      c.UsagePercent = ++collections;
      return c;
    };
    // The ping probe reads this string at each call, so changing it before CollectPing changes the
    // installed ping section.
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
    // Builds the expected body straight from the collector's current views and snapshot, bypassing
    // any kept answer, so a stale cached answer shows up as a mismatch.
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
      col->CollectGeneral(base::Context::Background());
      for (const char* path : routes) {
        // Each route is asked twice: the first request may build the answer, and the second must
        // be served from what was kept and still match.
        EXPECT_EQ(get(path), fresh(path)) << path << " round " << round;
        EXPECT_EQ(get(path), fresh(path)) << path << " round " << round << ", asked again";
      }
      // Trace: in round 0, collections is 1, so the cpu body must contain "usage_percent":1.
      EXPECT_NE(get("/v1/cpu").find("\"usage_percent\":" + std::to_string(collections)),
                std::string::npos);
      // Rounds 0, 1 and 2 set offline, online and offline. Status must follow each ping-only
      // install even though no general collection ran in between.
      internet = round % 2 ? "online" : "offline";
      col->CollectPing(base::Context::Background());
      EXPECT_NE(get("/v1/status").find("\"internet_status\":\"" + internet + "\""),
                std::string::npos)
          << get("/v1/status");
      EXPECT_EQ(get("/v1/ping"), fresh("/v1/ping"));
    }
  }
}

}  // namespace
}  // namespace tarnwick::api
