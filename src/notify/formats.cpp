// The requests of the four channel types: ntfy, Gotify, webhook and Alertmanager.
#include "notify/formats.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string_view>

#include "base/strings.hpp"
#include "records/json.hpp"
#include "records/json_writer.hpp"

namespace tarnwick::notify {

namespace {

using Writer = records::JsonWriter;

// One member whose value is text.
void member(Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

std::string rfc3339(r::Time t) { return r::RFC3339(t); }

// "1h 2m 3s", "4m 0s", "12s": how long an alert lasted.
std::string durationText(std::chrono::seconds d) {
  // A negative span, where the end comes before the start, is shown as "0s".
  long long s = d.count() < 0 ? 0 : static_cast<long long>(d.count());
  char buf[64];
  // Example: 3723 s gives "1h 2m 3s", 240 s gives "4m 0s", and 59 s gives "59s".
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm %llds", s / 3600, s % 3600 / 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%lldm %llds", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", s);
  }
  return buf;
}

std::chrono::seconds lasted(const Event& ev) {
  // An event with no end time has lasted zero seconds.
  if (!ev.Ended) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(*ev.Ended - ev.Since);
}

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool isCritical(const Event& ev) { return ev.Alert.Level == "critical"; }

// The short tag a title starts with.
std::string titleTag(const Event& ev) {
  // A resolved event is tagged "resolved" whatever its level, for example "[resolved] web1".
  if (ev.Kind == EventKind::Resolved) return "resolved";
  return ev.Alert.Level;
}

std::string title(const Origin& o, std::string_view tag) {
  return "[" + std::string(tag) + "] " + o.ServerName;
}

// The text of one event for people: the message, then value, host and times.
std::string bodyText(const Origin& o, const Event& ev) {
  std::string out;
  if (ev.Kind == EventKind::Resolved) out += "Resolved: ";
  out += ev.Alert.Message;
  if (ev.Kind == EventKind::Escalated) out += " (now critical)";
  // ValueText gives "" for anything that is not a number, and the value line is then left out.
  const std::string value = ValueText(ev.Alert.Value);
  if (!value.empty()) {
    out += ev.Kind == EventKind::Resolved ? "\nLast value: " : "\nValue: ";
    out += value;
  }
  out += "\nHost: " + o.HostName;
  out += "\nSince: " + rfc3339(ev.Since);
  if (ev.Kind == EventKind::Resolved) out += "\nLasted: " + durationText(lasted(ev));
  return out;
}

// One line per event in a summary.
std::string summaryLine(const Event& ev) {
  // Example line: "escalated critical: Disk nearly full".
  std::string line = KindName(ev.Kind);
  line += " ";
  line += ev.Alert.Level;
  line += ": ";
  line += ev.Alert.Message;
  return line;
}

std::string summaryText(const std::vector<Event>& folded, std::size_t total) {
  // `total` can be larger than `folded`; the heading and the closing "… more" count both use
  // `total`.
  std::string out = std::to_string(total) + " notifications were held back by the rate limit:";
  std::size_t listed = 0;
  for (const auto& ev : folded) {
    // At most kSummaryListed lines are written; with a total of 25 and 20 listed, the text ends "…
    // and 5 more".
    if (listed == kSummaryListed) break;
    out += "\n" + summaryLine(ev);
    ++listed;
  }
  if (total > listed) out += "\n… and " + std::to_string(total - listed) + " more";
  return out;
}

// ntfy: priority 5 critical, 4 warning, 3 resolved.
int ntfyPriority(const Event& ev) {
  if (ev.Kind == EventKind::Resolved) return 3;
  return isCritical(ev) ? 5 : 4;
}

// Gotify: priority 8 critical, 5 warning, 2 resolved.
int gotifyPriority(const Event& ev) {
  if (ev.Kind == EventKind::Resolved) return 2;
  return isCritical(ev) ? 8 : 5;
}

std::string ntfyTags(const Event& ev) {
  // The first tag is chosen by state: resolved first, then critical, otherwise warning. The alert
  // type follows it as a second tag.
  std::string emoji = ev.Kind == EventKind::Resolved ? "white_check_mark"
                      : isCritical(ev)               ? "rotating_light"
                                                     : "warning";
  return emoji + "," + ev.Alert.Type;
}

Request ntfy(const config::NotificationChannel& ch, std::string titleText, std::string body,
             int priority, std::string tags) {
  // The body goes out as plain text, while the title and tags pass through HeaderValue because
  // they are sent as headers.
  Request req{ch.Url, {}, std::move(body)};
  req.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  req.Headers.emplace_back("Title", HeaderValue(titleText));
  req.Headers.emplace_back("Priority", std::to_string(priority));
  req.Headers.emplace_back("Tags", HeaderValue(tags));
  if (!ch.Token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + ch.Token);
  return req;
}

Request gotify(const config::NotificationChannel& ch, const std::string& titleText,
               const std::string& message, int priority) {
  Writer w;
  w.BeginObject();
  member(w, "title", titleText);
  member(w, "message", message);
  w.Key("priority");
  w.Int(priority);
  w.EndObject();
  // The Gotify message endpoint sits under the channel URL, and the JSON carries the title,
  // message and priority.
  Request req{trimSlash(ch.Url) + "/message", {}, w.Take()};
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!ch.Token.empty()) req.Headers.emplace_back("X-Gotify-Key", ch.Token);
  return req;
}

Request json(std::string url, std::string body) {
  Request req{std::move(url), {}, std::move(body)};
  req.Headers.emplace_back("Content-Type", "application/json");
  return req;
}

Request webhook(const config::NotificationChannel& ch, std::string body) {
  Request req = json(ch.Url, std::move(body));
  // The HMAC covers the exact body bytes being sent, so a receiver that holds the token can
  // recompute it and compare.
  if (!ch.Token.empty())
    req.Headers.emplace_back("X-Tarnwick-Signature", Signature(ch.Token, req.Body));
  return req;
}

void writeHead(Writer& w, std::string_view event, const Origin& o, r::Time now) {
  member(w, "event", event);
  member(w, "server", o.ServerName);
  member(w, "host", o.HostName);
  member(w, "sent_at", rfc3339(now));
}

// The webhook document's "alert" object.
void writeAlert(Writer& w, const Event& ev) {
  const ActiveAlert& a = ev.Alert;
  w.BeginObject();
  member(w, "type", a.Type);
  member(w, "level", a.Level);
  member(w, "message", a.Message);
  w.Key("value");
  records::WriteJson(w, a.Value);
  member(w, "subject_label", a.SubjectLabel);
  member(w, "subject", a.Subject);
  member(w, "since", rfc3339(ev.Since));
  // The end time and duration are written only for a resolved event that actually has an end time.
  if (ev.Kind == EventKind::Resolved && ev.Ended) {
    member(w, "ended_at", rfc3339(*ev.Ended));
    w.Key("duration_seconds");
    w.Int(lasted(ev).count());
  }
  // previous_type is written for every escalation, even when it is the same as the current type.
  if (ev.Kind == EventKind::Escalated) {
    member(w, "previous_type", ev.PreviousType);
  }
  w.EndObject();
}

// One Alertmanager alert object.
void writeAmAlert(Writer& w, const Origin& o, const std::string& type, const ActiveAlert& a,
                  r::Time startsAt, r::Time endsAt) {
  w.BeginObject();
  w.Key("labels");
  w.BeginObject();
  member(w, "alertname", type);
  member(w, "instance", o.HostName);
  member(w, "severity", a.Level);
  member(w, "server", o.ServerName);
  if (!a.SubjectLabel.empty()) {
    // The subject label becomes a label key of its own, for example "mount_point": "/var".
    member(w, a.SubjectLabel, a.Subject);
  }
  w.EndObject();
  w.Key("annotations");
  w.BeginObject();
  member(w, "summary", a.Message);
  // The value annotation is left out when ValueText gives "".
  if (const std::string v = ValueText(a.Value); !v.empty()) {
    member(w, "value", v);
  }
  w.EndObject();
  member(w, "startsAt", rfc3339(startsAt));
  member(w, "endsAt", rfc3339(endsAt));
  w.EndObject();
}

// The alerts an event sets in Alertmanager: firing ones until the hold runs out, resolved
// ones ended now; an escalation that changed the type ends the old one.
void writeAmEvent(Writer& w, const Origin& o, const Event& ev, r::Time now) {
  // Firing alerts are told to last until now + kAlertmanagerHold, which is 300 s.
  const auto until = now + kAlertmanagerHold;
  if (ev.Kind == EventKind::Resolved) {
    // A resolved alert is sent with endsAt = now, which tells Alertmanager that the alert has
    // ended.
    writeAmAlert(w, o, ev.Alert.Type, ev.Alert, ev.Since, now);
    return;
  }
  // When an escalation changes the type, the alertname label changes too. The old alert is
  // therefore sent first, with severity warning and endsAt = now, and the new one after it.
  if (ev.Kind == EventKind::Escalated && !ev.PreviousType.empty() &&
      ev.PreviousType != ev.Alert.Type) {
    ActiveAlert old = ev.Alert;
    old.Level = "warning";
    writeAmAlert(w, o, ev.PreviousType, old, ev.Since, now);
  }
  writeAmAlert(w, o, ev.Alert.Type, ev.Alert, ev.Since, until);
}

// The POST of one array of alerts, which `fill` writes.
template <class Fill>
Request alertmanager(const config::NotificationChannel& ch, Fill&& fill) {
  Writer w;
  // Every request to Alertmanager is a JSON array, even when it holds a single alert.
  w.BeginArray();
  fill(w);
  w.EndArray();
  Request req = json(trimSlash(ch.Url) + "/api/v2/alerts", w.Take());
  if (!ch.Token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + ch.Token);
  return req;
}

}  // namespace

std::string ValueText(const r::Any& v) {
  std::string out;
  // Only double and int64_t alternatives produce text; any other alternative of r::Any gives "".
  if (const auto* d = std::get_if<double>(&v)) {
    records::JsonWriter::AppendDouble(out, *d);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  }
  return out;
}

Request FormatEvent(const config::NotificationChannel& ch, const Origin& origin, const Event& ev,
                    r::Time now) {
  // Any type other than ntfy, gotify or alertmanager falls through to the webhook format below.
  if (ch.Type == "ntfy") {
    return ntfy(ch, title(origin, titleTag(ev)), bodyText(origin, ev), ntfyPriority(ev),
                ntfyTags(ev));
  }
  if (ch.Type == "gotify") {
    return gotify(ch, title(origin, titleTag(ev)), bodyText(origin, ev), gotifyPriority(ev));
  }
  if (ch.Type == "alertmanager") {
    return alertmanager(ch, [&](Writer& w) { writeAmEvent(w, origin, ev, now); });
  }
  Writer w;
  w.BeginObject();
  writeHead(w, KindName(ev.Kind), origin, now);
  w.Key("alert");
  writeAlert(w, ev);
  w.EndObject();
  return webhook(ch, w.Take());
}

Request FormatSummary(const config::NotificationChannel& ch, const Origin& origin,
                      const std::vector<Event>& folded, std::size_t total, r::Time now) {
  bool critical = false;
  // Only a critical event that has not been resolved raises the summary's priority; critical
  // events that have resolved do not.
  for (const auto& ev : folded)
    critical = critical || (isCritical(ev) && ev.Kind != EventKind::Resolved);
  // The summary title reads, for example, "[7 more] web1".
  const std::string tag = std::to_string(total) + " more";
  if (ch.Type == "ntfy") {
    return ntfy(ch, title(origin, tag), summaryText(folded, total), critical ? 5 : 4,
                critical ? "rotating_light" : "warning");
  }
  if (ch.Type == "gotify") {
    return gotify(ch, title(origin, tag), summaryText(folded, total), critical ? 8 : 5);
  }
  if (ch.Type == "alertmanager") {
    return alertmanager(ch, [&](Writer& w) {
      // Alertmanager is sent every folded event rather than just kSummaryListed of them, since
      // each alert's state must be set.
      for (const auto& ev : folded) writeAmEvent(w, origin, ev, now);
    });
  }
  Writer w;
  w.BeginObject();
  writeHead(w, "summary", origin, now);
  w.Key("count");
  // The count is `total`, which may be more than the number of alert objects that follow.
  w.Uint(total);
  w.Key("alerts");
  w.BeginArray();
  std::size_t listed = 0;
  for (const auto& ev : folded) {
    // The post-increment compares before counting up, so exactly kSummaryListed objects are
    // written before the loop stops.
    if (listed++ == kSummaryListed) break;
    w.BeginObject();
    member(w, "event", KindName(ev.Kind));
    w.Key("alert");
    writeAlert(w, ev);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return webhook(ch, w.Take());
}

Request FormatAlertmanagerRefresh(const config::NotificationChannel& ch, const Origin& origin,
                                  const std::vector<Event>& firing, r::Time now) {
  return alertmanager(ch, [&](Writer& w) {
    for (const auto& ev : firing) {
      // Each re-send pushes endsAt out to now + kAlertmanagerHold again, so alerts re-sent every
      // kAlertmanagerResend never reach their end.
      writeAmAlert(w, origin, ev.Alert.Type, ev.Alert, ev.Since, now + kAlertmanagerHold);
    }
  });
}

Request FormatTest(const config::NotificationChannel& ch, const Origin& origin, r::Time now) {
  const std::string text = "Test notification from tarnwick on " + origin.HostName;
  if (ch.Type == "ntfy") return ntfy(ch, title(origin, "test"), text, 3, "test_tube");
  if (ch.Type == "gotify") return gotify(ch, title(origin, "test"), text, 2);
  if (ch.Type == "alertmanager") {
    // The test alert starts and ends at `now`, and its value is std::monostate, so it has no value
    // annotation.
    const ActiveAlert a{"tarnwick_test", "tarnwick_test", "info", text, std::monostate{}, "", ""};
    return alertmanager(ch, [&](Writer& w) { writeAmAlert(w, origin, a.Type, a, now, now); });
  }
  Writer w;
  w.BeginObject();
  writeHead(w, "test", origin, now);
  member(w, "message", text);
  w.EndObject();
  return webhook(ch, w.Take());
}

std::string Signature(const std::string& key, const std::string& body) {
  // EVP_MAX_MD_SIZE is large enough for any digest; SHA-256 fills 32 bytes and sets len to 32.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out = "sha256=";
  base::AppendHex(out, mac, len);
  return out;
}

std::string HeaderValue(const std::string& text) {
  std::string clean;
  bool ascii = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes such as a tab or newline each become one blank, which keeps header values on a
    // single line.
    if (u < 0x20 || u == 0x7f) {
      clean += ' ';
    } else {
      // A single byte at or above 0x80 is enough to send the whole value as an encoded word.
      if (u >= 0x80) ascii = false;
      clean += c;
    }
  }
  if (ascii) return clean;
  // Base64 needs 4 characters for every 3 bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1.
  std::string b64(4 * ((clean.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  // Resizing to the returned length drops that trailing NUL.
  b64.resize(static_cast<std::size_t>(n));
  return "=?UTF-8?B?" + b64 + "?=";
}

}  // namespace tarnwick::notify
