// Channel checks and URL redaction.
#include "notify/channel.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwick::config::NotificationChannel;
using tarnwick::notify::LevelReaches;
using tarnwick::notify::RedactUrl;
using tarnwick::notify::ValidateChannels;

// The fixed token lets each fault case check that no error message carries it.
NotificationChannel ch(const char* name, const char* type, const char* url,
                       const char* minLevel = "") {
  NotificationChannel c;
  c.Name = name;
  c.Type = type;
  c.Url = url;
  c.MinLevel = minLevel;
  c.Token = "s3cret-token";
  return c;
}

// Each message names the channel's index and name, then the fault; the quoted URLs show redaction
// at work, with userinfo turned into "…@" and any path or query into "/…". A duplicate name is
// reported at the index of its second use.
TEST(ValidateChannels, Faults) {
  struct {
    const char* name;
    std::vector<NotificationChannel> channels;
    std::string want;  // empty: valid
  } cases[] = {
      {"all four types",
       {ch("a", "ntfy", "https://ntfy.sh/t"), ch("b", "gotify", "http://g:80"),
        ch("c", "webhook", "http://[::1]:9/x"),
        ch("d", "alertmanager", "http://am:9093", "critical")},
       ""},
      {"unknown type",
       {ch("a", "slack", "https://x")},
       "notifications[0] (a): unknown type \"slack\" (use \"ntfy\", \"gotify\", \"webhook\" or "
       "\"alertmanager\")"},
      {"not http",
       {ch("a", "ntfy", "ftp://u:pw@h/x?k=1")},
       "notifications[0] (a): url scheme must be http or https: ftp://…@h/…"},
      {"no scheme",
       {ch("a", "ntfy", "ntfy.sh/topic")},
       "notifications[0] (a): url is not an absolute http or https URL: ntfy.sh/…"},
      {"blank inside",
       {ch("a", "ntfy", "https://h/a b")},
       "notifications[0] (a): url holds a blank or control character: https://h/…"},
      {"empty url", {ch("a", "webhook", "")}, "notifications[0] (a): url is empty"},
      {"bad level",
       {ch("a", "webhook", "http://h", "info")},
       "notifications[0] (a): min_level must be \"warning\" or \"critical\""},
      {"empty name", {ch("", "webhook", "http://h")}, "notifications[0] (): name is empty"},
      {"name twice",
       {ch("a", "webhook", "http://h"), ch("a", "ntfy", "http://h")},
       "notifications[1] (a): name is used twice"},
  };
  for (const auto& c : cases) {
    auto st = ValidateChannels(c.channels);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
      // Whatever the fault, the token must not appear in the message.
      EXPECT_EQ(st.error().message.find("s3cret"), std::string::npos) << c.name;
    }
  }
}

// Only scheme, host and port survive: userinfo becomes "…@", any path past a bare "/", query or
// fragment becomes "/…", a bare trailing slash is dropped, and a bracketed IPv6 host stays whole.
TEST(RedactUrl, KeepsSchemeHostAndPortOnly) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://ntfy.sh/my-secret-topic", "https://ntfy.sh/…"},
      {"https://user:pw@hooks.example:8443/a/b?token=x#f", "https://…@hooks.example:8443/…"},
      {"http://am:9093", "http://am:9093"},
      {"http://am:9093/", "http://am:9093"},
      {"http://h?k=v", "http://h/…"},
      {"http://[::1]:8080/x", "http://[::1]:8080/…"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

// LevelReaches(level, min) holds when level is at or above min, with critical ranking above
// warning.
TEST(LevelReaches, MinLevels) {
  EXPECT_TRUE(LevelReaches("warning", "warning"));
  EXPECT_TRUE(LevelReaches("critical", "warning"));
  EXPECT_FALSE(LevelReaches("warning", "critical"));
  EXPECT_TRUE(LevelReaches("critical", "critical"));
}

}  // namespace
