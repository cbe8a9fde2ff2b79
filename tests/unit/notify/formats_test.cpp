// The documented request of each channel type, as tables of cases.
#include "notify/formats.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using tarnwick::config::NotificationChannel;
using tarnwick::notify::ActiveAlert;
using tarnwick::notify::Event;
using tarnwick::notify::EventKind;
using tarnwick::notify::FormatAlertmanagerRefresh;
using tarnwick::notify::FormatEvent;
using tarnwick::notify::FormatSummary;
using tarnwick::notify::FormatTest;
using tarnwick::notify::HeaderValue;
using tarnwick::notify::Origin;
using tarnwick::notify::Request;
using tarnwick::notify::Signature;
namespace r = tarnwick::records;

// kSince is the alert's start; kNow, 125 seconds later, is the send time, which appears as sent_at
// and as the end of any alert being closed.
const r::Time kSince = r::Time(std::chrono::seconds(1705305600));  // 2024-01-15T08:00:00Z
const r::Time kNow = kSince + 125s;
// The first field is the display name used in titles and the server field; the second is the host
// used in bodies and the instance label.
const Origin kOrigin{"Web One", "web1"};

// An empty token, the default, leaves out the Authorization, Gotify key and signature headers, as
// the cases without one show.
NotificationChannel channel(const char* type, const char* url, const char* token = "") {
  NotificationChannel c;
  c.Name = "c";
  c.Type = type;
  c.Url = url;
  c.Token = token;
  c.MinLevel = "warning";
  return c;
}

// A critical disk alert gets its own type, "disk_usage_critical", while its rule stays
// "disk_usage"; the last two fields make the mount point the alert's subject.
ActiveAlert diskAlert(const char* level) {
  const bool crit = std::string(level) == "critical";
  return {"disk_usage", crit ? "disk_usage_critical" : "disk_usage",
          level,        crit ? "Disk usage on / is above 95%" : "Disk usage on / is above 90%",
          96.5,         "mount_point",
          "/"};
}

// Resolved events end 3723 seconds after the start, shown in bodies as "1h 2m 3s" (3600 + 120 +
// 3); escalated events carry the warning type they replaced.
Event event(EventKind kind, const char* level) {
  Event ev;
  ev.Kind = kind;
  ev.Alert = diskAlert(level);
  ev.Since = kSince;
  if (kind == EventKind::Resolved) ev.Ended = kSince + 3723s;
  if (kind == EventKind::Escalated) ev.PreviousType = "disk_usage";
  return ev;
}

// A map makes the comparison ignore the order of headers.
std::map<std::string, std::string> headers(const Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.Headers) out[k] = v;
  return out;
}

struct Case {
  const char* name;
  NotificationChannel ch;
  Event ev;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

// ntfy priorities are 5 for critical, 4 for warning and 3 for resolved; Gotify uses 8 and 2. An
// escalated body adds "(now critical)" to the message; a resolved one prefixes "Resolved:", says
// "Last value" and adds the duration.
TEST(FormatEvent, EachTypeAndKind) {
  const std::string firingText =
      "Disk usage on / is above 95%\nValue: 96.5\nHost: web1\nSince: 2024-01-15T08:00:00Z";
  // Gotify URLs get "/message" after any trailing slash is removed, and Alertmanager URLs get
  // "/api/v2/alerts". An escalation sends Alertmanager two alerts: the warning's, ended at kNow,
  // and the critical one, open until kNow plus 300 seconds. A resolved alert ends at kNow, not at
  // the event's own end.
  const std::vector<Case> cases = {
      {"ntfy critical with token",
       channel("ntfy", "https://ntfy.example/alerts", "tk_secret"),
       event(EventKind::Firing, "critical"),
       "https://ntfy.example/alerts",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Title", "[critical] Web One"},
        {"Priority", "5"},
        {"Tags", "rotating_light,disk_usage_critical"},
        {"Authorization", "Bearer tk_secret"}},
       firingText},
      {"ntfy warning without token",
       channel("ntfy", "http://n/t"),
       event(EventKind::Firing, "warning"),
       "http://n/t",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Title", "[warning] Web One"},
        {"Priority", "4"},
        {"Tags", "warning,disk_usage"}},
       "Disk usage on / is above 90%\nValue: 96.5\nHost: web1\nSince: 2024-01-15T08:00:00Z"},
      {"ntfy resolved",
       channel("ntfy", "http://n/t"),
       event(EventKind::Resolved, "critical"),
       "http://n/t",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Title", "[resolved] Web One"},
        {"Priority", "3"},
        {"Tags", "white_check_mark,disk_usage_critical"}},
       "Resolved: Disk usage on / is above 95%\nLast value: 96.5\nHost: web1\n"
       "Since: 2024-01-15T08:00:00Z\nLasted: 1h 2m 3s"},
      {"gotify critical, trailing slash",
       channel("gotify", "https://g.example/", "AppTok"),
       event(EventKind::Firing, "critical"),
       "https://g.example/message",
       {{"Content-Type", "application/json"}, {"X-Gotify-Key", "AppTok"}},
       R"({"title":"[critical] Web One","message":"Disk usage on / is above 95%\nValue: 96.5\nHost: web1\nSince: 2024-01-15T08:00:00Z","priority":8})"},
      {"gotify escalated",
       channel("gotify", "https://g.example", "AppTok"),
       event(EventKind::Escalated, "critical"),
       "https://g.example/message",
       {{"Content-Type", "application/json"}, {"X-Gotify-Key", "AppTok"}},
       R"({"title":"[critical] Web One","message":"Disk usage on / is above 95% (now critical)\nValue: 96.5\nHost: web1\nSince: 2024-01-15T08:00:00Z","priority":8})"},
      {"gotify resolved",
       channel("gotify", "https://g.example", "AppTok"),
       event(EventKind::Resolved, "warning"),
       "https://g.example/message",
       {{"Content-Type", "application/json"}, {"X-Gotify-Key", "AppTok"}},
       R"({"title":"[resolved] Web One","message":"Resolved: Disk usage on / is above 90%\nLast value: 96.5\nHost: web1\nSince: 2024-01-15T08:00:00Z\nLasted: 1h 2m 3s","priority":2})"},
      {"webhook unsigned",
       channel("webhook", "https://hooks.example/x"),
       event(EventKind::Resolved, "warning"),
       "https://hooks.example/x",
       {{"Content-Type", "application/json"}},
       R"({"event":"resolved","server":"Web One","host":"web1","sent_at":"2024-01-15T08:02:05Z","alert":{"type":"disk_usage","level":"warning","message":"Disk usage on / is above 90%","value":96.5,"subject_label":"mount_point","subject":"/","since":"2024-01-15T08:00:00Z","ended_at":"2024-01-15T09:02:03Z","duration_seconds":3723}})"},
      {"alertmanager escalation ends the warning's alert",
       channel("alertmanager", "http://am:9093/"),
       event(EventKind::Escalated, "critical"),
       "http://am:9093/api/v2/alerts",
       {{"Content-Type", "application/json"}},
       R"([{"labels":{"alertname":"disk_usage","instance":"web1","severity":"warning","server":"Web One","mount_point":"/"},"annotations":{"summary":"Disk usage on / is above 95%","value":"96.5"},"startsAt":"2024-01-15T08:00:00Z","endsAt":"2024-01-15T08:02:05Z"},)"
       R"({"labels":{"alertname":"disk_usage_critical","instance":"web1","severity":"critical","server":"Web One","mount_point":"/"},"annotations":{"summary":"Disk usage on / is above 95%","value":"96.5"},"startsAt":"2024-01-15T08:00:00Z","endsAt":"2024-01-15T08:07:05Z"}])"},
      {"alertmanager resolved ends now, token as bearer",
       channel("alertmanager", "http://am:9093", "amtok"),
       event(EventKind::Resolved, "warning"),
       "http://am:9093/api/v2/alerts",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer amtok"}},
       R"([{"labels":{"alertname":"disk_usage","instance":"web1","severity":"warning","server":"Web One","mount_point":"/"},"annotations":{"summary":"Disk usage on / is above 90%","value":"96.5"},"startsAt":"2024-01-15T08:00:00Z","endsAt":"2024-01-15T08:02:05Z"}])"},
  };
  for (const auto& c : cases) {
    const Request req = FormatEvent(c.ch, kOrigin, c.ev, kNow);
    EXPECT_EQ(req.Url, c.url) << c.name;
    EXPECT_EQ(headers(req), c.headers) << c.name;
    EXPECT_EQ(req.Body, c.body) << c.name;
  }
}

// The signature header must match Signature over the exact body sent, so any change to the body
// after signing shows up here. The second check pins Signature itself to a fixed key, message and
// expected digest, with its "sha256=" prefix.
TEST(FormatEvent, WebhookSignatureIsTheBodysHmac) {
  const Request req = FormatEvent(channel("webhook", "http://h/x", "key"), kOrigin,
                                  event(EventKind::Firing, "critical"), kNow);
  const auto h = headers(req);
  ASSERT_EQ(h.count("X-Tarnwick-Signature"), 1u);
  EXPECT_EQ(h.at("X-Tarnwick-Signature"), Signature("key", req.Body));
  // RFC 4231 test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// 26 events are folded but 90 were held back: the title and first line use 90, and one critical
// among them raises ntfy priority to 5. The body lists 20 events, then "… and 70 more" (90 − 20),
// giving 21 newlines: one after the header, 19 between events and one before the tail.
TEST(FormatSummary, CountsListsAndPriorities) {
  std::vector<Event> folded;
  for (int i = 0; i < 25; ++i) folded.push_back(event(EventKind::Firing, "warning"));
  folded.push_back(event(EventKind::Firing, "critical"));
  const Request ntfy = FormatSummary(channel("ntfy", "http://n/t"), kOrigin, folded, 90, kNow);
  EXPECT_EQ(headers(ntfy).at("Title"), "[90 more] Web One");
  EXPECT_EQ(headers(ntfy).at("Priority"), "5");
  EXPECT_EQ(ntfy.Body.rfind("90 notifications were held back by the rate limit:\n", 0), 0u);
  EXPECT_NE(ntfy.Body.find("\n… and 70 more"), std::string::npos);
  EXPECT_EQ(std::count(ntfy.Body.begin(), ntfy.Body.end(), '\n'), 21);

  const Request hook = FormatSummary(channel("webhook", "http://h"), kOrigin, folded, 90, kNow);
  EXPECT_EQ(hook.Body.rfind(R"({"event":"summary","server":"Web One","host":"web1",)", 0), 0u);
  EXPECT_NE(hook.Body.find(R"("count":90,"alerts":[{"event":"firing","alert":{)"),
            std::string::npos);

  // The Alertmanager summary carries one alert per folded event, 26, rather than the held-back
  // count.
  const Request am = FormatSummary(channel("alertmanager", "http://am"), kOrigin, folded, 90, kNow);
  size_t alerts = 0;
  for (size_t p = 0; (p = am.Body.find("\"alertname\"", p)) != std::string::npos; ++p) ++alerts;
  EXPECT_EQ(alerts, folded.size());
}

// A refresh re-sends firing alerts open until kNow plus five minutes; the test alert has its start
// and end both at kNow.
TEST(FormatAlertmanager, RefreshAndTest) {
  const Request refresh = FormatAlertmanagerRefresh(channel("alertmanager", "http://am"), kOrigin,
                                                    {event(EventKind::Firing, "warning")}, kNow);
  EXPECT_NE(refresh.Body.find(R"("endsAt":"2024-01-15T08:07:05Z")"), std::string::npos);
  const Request test = FormatTest(channel("alertmanager", "http://am"), kOrigin, kNow);
  EXPECT_NE(test.Body.find(R"("startsAt":"2024-01-15T08:02:05Z","endsAt":"2024-01-15T08:02:05Z")"),
            std::string::npos);
  EXPECT_NE(test.Body.find(R"("alertname":"tarnwick_test")"), std::string::npos);
}

// CR and LF each become a space, so a value cannot start a new header line; non-ASCII text comes
// back as a base64 UTF-8 encoded word.
TEST(HeaderValue, ControlsAndUtf8) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nInjected: 1", "a  Injected: 1"},
      {"Büro", "=?UTF-8?B?QsO8cm8=?="},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.in), c.want) << c.in;
}

}  // namespace
