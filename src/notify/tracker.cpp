// Hold, flap and escalation logic over the installed alert sets.
#include "notify/tracker.hpp"

#include <set>

namespace tarnwick::notify {

const char* KindName(EventKind k) {
  switch (k) {
    case EventKind::Firing:
      return "firing";
    case EventKind::Escalated:
      return "escalated";
    case EventKind::Resolved:
      return "resolved";
  }
  return "firing";
}

std::string AlertKey(const ActiveAlert& a) {
  // The unit separator cannot occur in a rule name or label.
  return a.Rule + '\x1f' + a.SubjectLabel + '\x1f' + a.Subject;
}

// The alert as receivers last heard of it: its level and type as announced.
ActiveAlert Tracker::announced(const State& s) {
  ActiveAlert a = s.alert;
  a.Level = s.announcedLevel;
  a.Type = s.announcedType;
  return a;
}

std::vector<Event> Tracker::Observe(const std::vector<ActiveAlert>& active, r::Time at) {
  if (at < last_) at = last_;
  last_ = at;
  std::vector<Event> out;
  auto held = [&](r::Time from) { return at - from >= hold_; };

  std::set<std::string> seen;
  for (const auto& a : active) {
    std::string key = AlertKey(a);
    // Two alerts of one identity in one set (processes sharing a name and PID cannot, but a
    // rule could list a subject twice): the first one stands.
    if (!seen.insert(key).second) continue;
    auto [it, added] = states_.try_emplace(std::move(key));
    State& s = it->second;
    if (added) s.since = at;
    s.alert = a;
    s.present = true;
    if (!s.announced) {
      if (held(s.since)) {
        s.announced = true;
        s.announcedLevel = a.Level;
        s.announcedType = a.Type;
        s.announcedCritical = a.Level == "critical";
        out.push_back({EventKind::Firing, a, s.since, std::nullopt, "", false});
      }
      continue;
    }
    if (a.Level == s.announcedLevel) {
      s.levelChanging = false;
      s.announcedType = a.Type;
      continue;
    }
    if (!s.levelChanging) {
      s.levelChanging = true;
      s.levelSince = at;
    }
    if (!held(s.levelSince)) continue;
    s.levelChanging = false;
    const bool escalation = a.Level == "critical";
    std::string previous = s.announcedType;
    s.announcedLevel = a.Level;
    s.announcedType = a.Type;
    if (escalation) {
      s.announcedCritical = true;
      out.push_back({EventKind::Escalated, a, s.since, std::nullopt, previous, false});
    }
  }

  for (auto it = states_.begin(); it != states_.end();) {
    State& s = it->second;
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (!s.announced) {
      // Gone before it held: a flap, forgotten without a word.
      it = states_.erase(it);
      continue;
    }
    if (s.present) {
      s.present = false;
      s.goneSince = at;
    }
    if (held(s.goneSince)) {
      out.push_back(
          {EventKind::Resolved, announced(s), s.since, s.goneSince, "", s.announcedCritical});
      it = states_.erase(it);
      continue;
    }
    ++it;
  }
  // An announced alert seen again within the hold simply carries on.
  for (auto& [key, s] : states_) {
    if (seen.count(key) != 0) s.present = true;
  }
  return out;
}

std::vector<Event> Tracker::Firing() const {
  std::vector<Event> out;
  for (const auto& [key, s] : states_) {
    if (s.announced) {
      out.push_back({EventKind::Firing, announced(s), s.since, std::nullopt, "", false});
    }
  }
  return out;
}

}  // namespace tarnwick::notify
