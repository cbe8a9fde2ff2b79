#pragma once

// The HTTP(S) server that accepts connections and hands them to sessions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/session.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "collector/collector.hpp"
#include "config/config.hpp"
#include "tls/tls.hpp"

namespace tarnwick::api {

/// The listen address text: "[host]:port" when the host contains a colon (an IPv6
/// literal), else "host:port". Pure.
std::string ListenAddress(std::string_view host, int64_t port);

/// Most client connections for a soft descriptor limit of `softLimit` with `open`
/// descriptors open and `heldElsewhere` more that others may open: what is left after a
/// reserve of 64 for the collector's reads and children, and never under half of what
/// `heldElsewhere` leaves, so a low limit still serves some clients. Pure.
std::size_t ConnectionCap(std::size_t softLimit, std::size_t open, std::size_t heldElsewhere);

/// Settings of the server.
struct ServerTuning {
  /// Most client connections open at once; 0 takes the soft descriptor limit minus what
  /// is open when serving starts and a reserve for the collector and its children.
  std::size_t maxConnections = 0;
  /// Descriptors others in the process may hold open at once besides the reserve (the
  /// collector keeps processes' /proc files open between collections); kept out of the cap.
  std::size_t heldElsewhere = 0;
  /// Time and size limits of every connection.
  Limits limits;
  /// Between two looks at the connections' deadlines: the time limits are kept to within
  /// this much.
  std::chrono::steady_clock::duration sweepEvery = std::chrono::milliseconds(250);
  /// Accept faults are logged at most this often, so nobody can fill the log through them.
  std::chrono::steady_clock::duration faultLogEvery = std::chrono::seconds(1);
  /// Runs in the accept handler before each accepted connection is served.
  std::function<void()> onAccept;
  /// Hands freed memory back to the system after a burst of connections; empty takes the
  /// allocator's own trim.
  std::function<void()> releaseMemory;
  /// The notification channels' counters for /metrics; empty: no such series.
  std::function<std::vector<ChannelFigures>()> notificationCounts;
};

/// The agent's HTTP front: listens on the configured address with the tuning's time limits and
/// serves the router on two threads. ListenAndServe blocks on its own thread; Shutdown may
/// be called from another. Destroy only after ListenAndServe has returned (or never ran).
class Server {
 public:
  /// With `tls` (loaded from the configuration's pair) the listener speaks TLS only, and
  /// picks up a renewed pair from the same files for new connections.
  Server(std::shared_ptr<const config::Config> cfg, int64_t port,
         std::shared_ptr<collector::Collector> col, std::shared_ptr<base::Logger> log,
         ServerTuning tuning = {}, std::shared_ptr<tls::Context> tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// "host:port", IPv6 literal hosts bracketed.
  [[nodiscard]] const std::string& Addr() const;
  /// Client connections open now. Any thread, lock-free.
  [[nodiscard]] std::size_t OpenConnections() const;
  /// Kept-alive client connections waiting for their next request. Any thread.
  [[nodiscard]] std::size_t IdleConnections() const;
  /// Logs "starting agent", then listens and serves until Shutdown. Returns success after
  /// a graceful stop and an error when listening fails (address in use, bad host...).
  base::Status ListenAndServe();
  /// Stops accepting, closes idle connections and waits for requests in progress until
  /// `deadline`; an error when the deadline passes first.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::api
