#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/middleware.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "config/config.hpp"

namespace tarnwick::api {

/// Answers kept as bytes until the snapshot or the history changes. An answer that
/// depends only on the installed snapshot and the history is the same for every request
/// between two installs, and the app polls the same few routes, so each route's answer is
/// serialized when first asked for after an install and copied out until the next.
/// Thread-safe; a route's answer is made by one request while others for it wait.
class AnswerCache {
 public:
  /// The routes kept, one slot each.
  enum Route : size_t {
    kStatus,
    kCPU,
    kMemory,
    kDisks,
    kDiskIO,
    kNetwork,
    kConnections,
    kPing,
    kDNS,
    kProcesses,
    kProcessesTop,
    kPorts,
    kServices,
    kUsers,
    kSystem,
    kAlerts,
    kHistory,
    kHistoryProcesses,
    kDashboard,
    kRouteCount
  };
  /// What an answer depends on: the installed snapshot (held, so its address is not reused
  /// while it is compared) and the history's append count.
  struct Key {
    std::shared_ptr<const void> Snapshot;
    uint64_t HistoryAppends = 0;
    bool operator==(const Key&) const = default;
  };

  /// Writes the answer kept for `route` under `key` into `w`; when there is none, `make`
  /// writes it into a fresh writer first and it is kept. An exception from `make` passes
  /// through and nothing is kept.
  template <class Make>
  void Serve(Writer& w, Route route, const Key& key, Make&& make) {
    Slot& slot = slots_[route];
    std::lock_guard lock(slot.mu);
    if (!slot.body || !(slot.key == key)) {
      Writer fresh;
      std::forward<Make>(make)(fresh);
      slot.key = key;
      slot.status = fresh.res.result();
      slot.body = std::make_shared<const std::string>(std::move(fresh.res.body()));
      ++slot.made;
    }
    w.WriteHeader(slot.status);
    w.Write(std::string_view(*slot.body));
  }
  /// How many times `route`'s answer has been serialized (tests).
  [[nodiscard]] uint64_t Made(Route route) {
    std::lock_guard lock(slots_[route].mu);
    return slots_[route].made;
  }

 private:
  struct Slot {
    std::mutex mu;
    Key key;
    http::status status = http::status::ok;
    std::shared_ptr<const std::string> body;
    uint64_t made = 0;
  };
  std::array<Slot, kRouteCount> slots_;
};

/// The endpoint handlers of the twenty routes. Each writes exactly one answer and never
/// reads the query, the body or any header. Shared read-only by all requests, so every
/// member function may run on any number of threads at once.
struct handlers {
  std::shared_ptr<collector::Collector> Col;
  std::shared_ptr<const config::Config> Cfg;
  std::shared_ptr<base::Logger> Log;
  std::shared_ptr<AnswerCache> Answers = std::make_shared<AnswerCache>();

  /// The installed snapshot for the snapshot routes, or null after answering 503
  /// "collecting" while no collection is ready.
  [[nodiscard]] std::shared_ptr<const collector::Snapshot> requireReady(Writer& w) const;

  /// Serves `route` from the answer cache once a collection is ready; before that `make`
  /// writes each answer afresh (it carries the time of the request).
  template <class Make>
  void cached(Writer& w, AnswerCache::Route route, Make&& make) const {
    const collector::SnapshotState st = Col->GetSnapshot();
    if (!st.Ready || !st.Current) {
      std::forward<Make>(make)(w);
      return;
    }
    Answers->Serve(w, route, AnswerCache::Key{st.Current, Col->HistoryAppends()},
                   std::forward<Make>(make));
  }

  void health(Writer& w, const Request& req) const;
  void status(Writer& w, const Request& req) const;
  void cpu(Writer& w, const Request& req) const;
  void memory(Writer& w, const Request& req) const;
  void disks(Writer& w, const Request& req) const;
  void diskIO(Writer& w, const Request& req) const;
  void network(Writer& w, const Request& req) const;
  void networkConnections(Writer& w, const Request& req) const;
  void ping(Writer& w, const Request& req) const;
  void dns(Writer& w, const Request& req) const;
  void processes(Writer& w, const Request& req) const;
  void processesTop(Writer& w, const Request& req) const;
  void ports(Writer& w, const Request& req) const;
  void services(Writer& w, const Request& req) const;
  void users(Writer& w, const Request& req) const;
  void system(Writer& w, const Request& req) const;
  void alerts(Writer& w, const Request& req) const;
  void history(Writer& w, const Request& req) const;
  void historyProcesses(Writer& w, const Request& req) const;
  void dashboard(Writer& w, const Request& req) const;
};

}  // namespace tarnwick::api
