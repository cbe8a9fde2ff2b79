#pragma once

// The data routes (/health, /v1, /metrics) as a table, and the cache that keeps their
// answers as bytes.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/encoding.hpp"
#include "api/metrics.hpp"
#include "api/middleware.hpp"
#include "collector/collector.hpp"

namespace tarnwick::api {

/// Answers kept as bytes until the snapshot or the history changes. An answer that
/// depends only on the installed snapshot and the history is the same for every request
/// between two installs, and the app polls the same few routes, so each route's answer is
/// serialized when first asked for after an install and handed out until the next, with
/// its entity tags and, once a client asks for it, its gzip form. When a new install
/// serializes to the same bytes, the answer kept (and its gzip form) stays.
/// Each route that keeps its answer takes a slot of its own as the route table is built.
/// Get and Made are thread-safe; a route's answer is made by one request while others for
/// it wait.
class AnswerCache {
 public:
  /// What an answer depends on: the installed snapshot (held, so its address is not reused
  /// while it is compared) and the history's append count.
  struct Key {
    std::shared_ptr<const void> Snapshot;
    uint64_t HistoryAppends = 0;
    bool operator==(const Key&) const = default;
  };

  /// A new empty slot for one route's answer. Not thread-safe: call before serving.
  size_t AddSlot() {
    slots_.emplace_back();
    return slots_.size() - 1;
  }

  /// The answer kept in `slot` under `key`; when there is none, `make` writes it into a
  /// fresh writer first and it is kept. An exception from `make` passes through and
  /// nothing is kept. `slot` must come from AddSlot.
  template <class Make>
  std::shared_ptr<const Representations> Get(size_t slot, const Key& key, Make&& make) {
    Slot& s = slots_[slot];
    std::lock_guard lock(s.mu);
    if (!s.answer || !(s.key == key)) {
      Writer fresh;
      std::forward<Make>(make)(fresh);
      s.key = key;
      ++s.made;
      if (!s.answer || s.answer->Status() != fresh.res.result() ||
          s.answer->Body() != fresh.res.body()) {
        s.answer = std::make_shared<const Representations>(fresh.res.result(),
                                                           std::move(fresh.res.body()));
      }
    }
    return s.answer;
  }
  /// How many times the answer in `slot` has been serialized (tests).
  [[nodiscard]] uint64_t Made(size_t slot) {
    std::lock_guard lock(slots_[slot].mu);
    return slots_[slot].made;
  }

 private:
  struct Slot {
    std::mutex mu;
    Key key;
    std::shared_ptr<const Representations> answer;
    uint64_t made = 0;
  };
  // A deque, so adding a slot never moves one (a slot holds its mutex).
  std::deque<Slot> slots_;
};

/// One route of the data API: its path, whether it asks for the tokens (and with
/// `RequiresAppToken` false, for the API token alone), and its handler.
struct ApiRoute {
  std::string Path;
  bool RequiresToken = true;
  bool RequiresAppToken = true;
  Handler Serve;
};

/// What /metrics reports of the server around the routes; either may be unset (no
/// requests, 0 connections). Both are called on the serving threads.
struct ServerFigures {
  /// Answers counted per route and status class (see Router::RequestCounts).
  std::function<std::vector<RouteRequests>()> Requests;
  /// Connections open now.
  std::function<uint64_t()> OpenConnections;
  /// The notification channels' counters (none configured: empty).
  std::function<std::vector<ChannelFigures>()> Notifications;
};

/// The twenty-one data routes in their fixed order: /health, the /v1 routes, then
/// /metrics (the API token alone: Prometheus sends no other header). Each handler writes
/// exactly one answer and never reads the query or the body; of the headers, the /v1
/// handlers and /metrics read Accept-Encoding and If-None-Match only
/// (WriteRepresentation). The handlers share `col` and one AnswerCache, and may run on any
/// number of threads at once.
std::vector<ApiRoute> ApiRoutes(std::shared_ptr<collector::Collector> col, ServerFigures server);

}  // namespace tarnwick::api
