#pragma once

// Checking configured channels, and URLs fit for a log line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "notify/event.hpp"

namespace tarnwick::notify {

/// Checks every channel (enabled or not): a name present and unique, a known type, an
/// absolute http or https URL with a host, min_level "warning", "critical" or empty.
/// The first fault as "notifications[i] (name): …"; the text never holds the token nor
/// more of the URL than RedactUrl keeps.
base::Status ValidateChannels(const std::vector<config::NotificationChannel>& channels);

/// The channels that are enabled, with an empty min_level made "warning".
std::vector<config::NotificationChannel> EnabledChannels(const config::Config& cfg);

/// `url` with what may be secret left out: the userinfo, the path (webhook and ntfy topic
/// paths work as passwords), the query and the fragment. "https://host:8443/…".
std::string RedactUrl(std::string_view url);

/// The sender of this host's messages: the configured server name and the host name.
notify::Origin OriginOf(const config::Config& cfg);

/// Whether `level` reaches a channel whose min_level is `minLevel`.
bool LevelReaches(std::string_view level, std::string_view minLevel);

}  // namespace tarnwick::notify
