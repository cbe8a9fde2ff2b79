#pragma once

// The request router and the request-target helpers it is built on.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.hpp"
#include "api/metrics.hpp"
#include "api/middleware.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "config/config.hpp"

namespace tarnwick::api {

/// The request router: exact-path routes, 301 to the cleaned path, 404 for unknown paths,
/// the GET-only guard, then the middleware chain around the route's handler. Handle is a
/// pure function of the request and the collector's state, so it runs without sockets.
/// Built once; Handle may run on any number of threads at once (Register may not).
class Router {
 public:
  /// Registers the data routes in their fixed order (ApiRoutes: /health without tokens,
  /// the /v1 routes, /metrics with the API token alone), then the browser page at / and
  /// its files under /ui/ without tokens.
  Router(std::shared_ptr<collector::Collector> col, std::shared_ptr<const config::Config> cfg,
         std::shared_ptr<base::Logger> log);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// The complete answer to `req`, server headers included (Date, Content-Length, the
  /// plain-text Content-Type of bodies written outside the chain, Connection). Never
  /// throws for a handler fault (500) but may throw std::bad_alloc.
  [[nodiscard]] Response Handle(const Request& req) const;

  /// Adds a route after the fixed ones (tests use it to install a failing handler). With
  /// `requiresAppToken` false a token route asks for the API token alone. Not
  /// thread-safe: call before serving.
  void Register(std::string path, Handler handler, bool requiresToken,
                bool requiresAppToken = true);

  /// Adds a route that answers every path `matches` accepts, counted under `label`; no
  /// token is asked for. Not thread-safe: call before serving.
  void RegisterFamily(std::string label, std::function<bool(std::string_view)> matches,
                      Handler handler);

  /// The registered paths in registration order (a family by its label).
  [[nodiscard]] std::vector<std::string> Paths() const;

  /// Sets where /metrics reads the number of open connections (none: 0). Not thread-safe:
  /// call before serving.
  void SetOpenConnections(std::function<uint64_t()> count);
  /// Sets where /metrics reads the notification channels' counters (none: no series). Not
  /// thread-safe: call before serving.
  void SetNotificationCounts(std::function<std::vector<ChannelFigures>()> counts);

  /// Counts an answer given before routing (a request that could not be read: 400, 413,
  /// 431) under "other", as Handle counts its own. Any thread.
  void CountRefused(http::status status) const;

  /// Answers counted per route and status class since start, in registration order, then
  /// everything that matched no route under "other". Any thread.
  [[nodiscard]] std::vector<RouteRequests> RequestCounts() const;

 private:
  // Answers of one route by status class; atomics, so they cannot move with the route.
  using ClassCounts = std::array<std::atomic<uint64_t>, 5>;
  struct Route {
    std::string path;
    Handler handler;
    bool requiresToken = false;
    bool requiresAppToken = true;
    // Set for a family of paths; then `path` is only its label.
    std::function<bool(std::string_view)> matches;
    std::unique_ptr<ClassCounts> answered = std::make_unique<ClassCounts>();
  };
  [[nodiscard]] const Route* find(std::string_view path) const;

  std::shared_ptr<collector::Collector> col_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<base::Logger> log_;
  std::vector<Route> routes_;
  mutable ClassCounts unrouted_{};
  std::function<uint64_t()> openConnections_;
  std::function<std::vector<ChannelFigures>()> notificationCounts_;
};

/// The request path with percent-escapes decoded and the raw query (after the first '?');
/// nullopt when the target is not a path (or absolute URL) or holds a bad escape.
struct Target {
  std::string path;
  std::string rawQuery;
};
/// Splits a request target into path and query as described for Target.
std::optional<Target> ParseTarget(std::string_view target);

/// The canonical form of a path: rooted, no empty, "." or ".." segments; a trailing slash
/// kept. "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace tarnwick::api
