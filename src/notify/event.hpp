#pragma once

// What the notifier is told (the active alerts) and what it sends (events about them).

#include <optional>
#include <string>

#include "records/json.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::notify {

namespace r = tarnwick::records;

/// One active alert as the collector installed it, with what it is about.
struct ActiveAlert {
  std::string Rule;  ///< the rule it comes from: one identity across both disk levels
  std::string Type;
  std::string Level;  ///< "warning" or "critical"
  std::string Message;
  r::Any Value;
  std::string SubjectLabel;  ///< "mount_point", "target", "port", "process", "service" or ""
  std::string Subject;
};

/// What happened to an alert.
enum class EventKind { Firing, Escalated, Resolved };

/// One message about one alert.
struct Event {
  EventKind Kind = EventKind::Firing;
  /// The alert as last seen (for Resolved: while it was active).
  ActiveAlert Alert;
  /// When it was first seen in this episode.
  r::Time Since{};
  /// Resolved: when it was first seen gone.
  std::optional<r::Time> Ended;
  /// Escalated: the type it was announced with before (may equal Alert.Type).
  std::string PreviousType;
  /// Resolved: whether it was ever announced as critical (critical-only channels heard it).
  bool WasCritical = false;
};

/// Who sends: the configured server name and the host name.
struct Origin {
  std::string ServerName;
  std::string HostName;
};

/// "firing", "escalated" or "resolved".
const char* KindName(EventKind k);

}  // namespace tarnwick::notify
