#pragma once

// The /health and /v1 routes as a table, and the cache that keeps their answers as bytes.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/encoding.hpp"
#include "api/middleware.hpp"
#include "collector/collector.hpp"

namespace tarnwick::api {

/// Answers kept as bytes until the snapshot or the history changes. An answer that
/// depends only on the installed snapshot and the history is the same for every request
/// between two installs, and the app polls the same few routes, so each route's answer is
/// serialized when first asked for after an install and handed out until the next, with
/// its entity tags and, once a client asks for it, its gzip form. When a new install
/// serializes to the same bytes, the answer kept (and its gzip form) stays.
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

  /// The answer kept for `route` under `key`; when there is none, `make` writes it into a
  /// fresh writer first and it is kept. An exception from `make` passes through and
  /// nothing is kept.
  template <class Make>
  std::shared_ptr<const Representations> Get(Route route, const Key& key, Make&& make) {
    Slot& slot = slots_[route];
    std::lock_guard lock(slot.mu);
    if (!slot.answer || !(slot.key == key)) {
      Writer fresh;
      std::forward<Make>(make)(fresh);
      slot.key = key;
      ++slot.made;
      if (!slot.answer || slot.answer->Status() != fresh.res.result() ||
          slot.answer->Body() != fresh.res.body()) {
        slot.answer = std::make_shared<const Representations>(fresh.res.result(),
                                                              std::move(fresh.res.body()));
      }
    }
    return slot.answer;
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
    std::shared_ptr<const Representations> answer;
    uint64_t made = 0;
  };
  std::array<Slot, kRouteCount> slots_;
};

/// One route of the JSON API: its path, whether it asks for the tokens, and its handler.
struct ApiRoute {
  std::string Path;
  bool RequiresToken = true;
  Handler Serve;
};

/// The twenty routes in their fixed order: /health, then the /v1 routes. Each handler
/// writes exactly one answer and never reads the query or the body; of the headers, the
/// /v1 handlers read Accept-Encoding and If-None-Match only (WriteRepresentation). The
/// handlers share `col` and one AnswerCache, and may run on any number of threads at once.
std::vector<ApiRoute> ApiRoutes(std::shared_ptr<collector::Collector> col);

}  // namespace tarnwick::api
