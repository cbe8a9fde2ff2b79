#pragma once

// The request each channel type makes of an event: pure functions, no I/O.

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "notify/event.hpp"

namespace tarnwick::notify {

/// One HTTP POST to a receiver.
struct Request {
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

/// How long Alertmanager is told a firing alert lasts unless it hears again; re-sent well
/// before that (kAlertmanagerResend).
inline constexpr std::chrono::seconds kAlertmanagerHold{300};
/// Between two re-sends of the firing alerts to Alertmanager.
inline constexpr std::chrono::seconds kAlertmanagerResend{60};
/// Most events listed one by one in a summary; the rest are counted.
inline constexpr std::size_t kSummaryListed = 20;

/// The request announcing `ev` on `ch`, sent at `now`.
Request FormatEvent(const config::NotificationChannel& ch, const Origin& origin, const Event& ev,
                    r::Time now);

/// One request standing for `folded` events that the rate limit held back (`total` of them,
/// of which the first kSummaryListed are listed). For Alertmanager: every folded alert, as
/// its state requires.
Request FormatSummary(const config::NotificationChannel& ch, const Origin& origin,
                      const std::vector<Event>& folded, std::size_t total, r::Time now);

/// The re-send of the alerts still firing to Alertmanager (its alerts expire otherwise).
Request FormatAlertmanagerRefresh(const config::NotificationChannel& ch, const Origin& origin,
                                  const std::vector<Event>& firing, r::Time now);

/// The request `tarnwick notify test` sends. Alertmanager gets an alert that has already
/// ended, so no receiver there is paged.
Request FormatTest(const config::NotificationChannel& ch, const Origin& origin, r::Time now);

/// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `key`.
std::string Signature(const std::string& key, const std::string& body);

/// `text` fit for an HTTP header value: controls become blanks, and text beyond ASCII is
/// sent as one RFC 2047 UTF-8 encoded word.
std::string HeaderValue(const std::string& text);

/// The value of an alert as text: shortest round-trip form, "" when absent.
std::string ValueText(const r::Any& v);

}  // namespace tarnwick::notify
