#pragma once

// Turns the sequence of installed alert sets into firing, escalated and resolved events,
// holding each change for a while so that a flapping value sends nothing.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "notify/event.hpp"

namespace tarnwick::notify {

/// The identity of an alert: its rule and what it is about. Two alerts with the same key
/// are the same alert, whatever their level or message.
std::string AlertKey(const ActiveAlert& a);

/// Alert state across installs. An alert is announced (Firing) once it has been active
/// continuously for `hold`, and Resolved once it has been gone continuously for `hold`; an
/// alert that goes away before it is announced sends nothing. An announced warning that
/// stays critical for `hold` is announced again (Escalated); a critical that falls back to
/// warning is followed silently. Time is what the caller passes (tests feed instants); an
/// instant earlier than the previous one counts as the previous one. Not thread-safe.
class Tracker {
 public:
  explicit Tracker(std::chrono::seconds hold) : hold_(hold) {}

  /// Takes the set active at `at` and returns the events it makes, in the order of
  /// `active`, then resolutions in key order.
  std::vector<Event> Observe(const std::vector<ActiveAlert>& active, r::Time at);

  /// The announced alerts that are still firing (Alertmanager's re-sends), in key order.
  [[nodiscard]] std::vector<Event> Firing() const;

 private:
  struct State {
    ActiveAlert alert;
    r::Time since{};
    bool present = true;
    r::Time goneSince{};
    bool announced = false;
    std::string announcedLevel;
    std::string announcedType;
    bool announcedCritical = false;
    // Since when the alert has held a level other than the announced one.
    bool levelChanging = false;
    r::Time levelSince{};
  };

  static ActiveAlert announced(const State& s);

  std::chrono::seconds hold_;
  r::Time last_{};
  std::map<std::string, State> states_;
};

}  // namespace tarnwick::notify
