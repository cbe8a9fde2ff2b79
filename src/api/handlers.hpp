#pragma once

#include <memory>

#include "api/middleware.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "config/config.hpp"

namespace tarnwick::api {

/// The endpoint handlers of the twenty routes. Each writes exactly one answer and never
/// reads the query, the body or any header. Shared read-only by all requests, so every
/// member function may run on any number of threads at once.
struct handlers {
  std::shared_ptr<collector::Collector> Col;
  std::shared_ptr<const config::Config> Cfg;
  std::shared_ptr<base::Logger> Log;

  /// The installed snapshot for the snapshot routes, or null after answering 503
  /// "collecting" while no collection is ready.
  [[nodiscard]] std::shared_ptr<const collector::Snapshot> requireReady(Writer& w) const;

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
