#pragma once

// Push delivery: one worker thread that sends each channel's events in order, with
// retries, a rate limit that folds the excess into one summary, and a bounded stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "config/config.hpp"
#include "notify/event.hpp"
#include "notify/formats.hpp"
#include "notify/tracker.hpp"

namespace tarnwick::notify {

using SteadyClock = std::chrono::steady_clock;

/// At most `perWindow` messages in any `window`, and one summary per window for what was
/// held back. Pure: the caller passes the instants. Not thread-safe.
class RateLimit {
 public:
  RateLimit(std::size_t perWindow, SteadyClock::duration window)
      : perWindow_(perWindow), window_(window) {}

  /// Counts a message sent at `now` when the limit allows it; false (not counted) when not.
  bool Take(SteadyClock::time_point now);
  /// Whether a summary may go at `now` (none in the window before it).
  [[nodiscard]] bool SummaryAllowed(SteadyClock::time_point now) const;
  /// Records a summary sent at `now`.
  void SummarySent(SteadyClock::time_point now) { lastSummary_ = now; }
  /// When the next summary is allowed.
  [[nodiscard]] SteadyClock::time_point SummaryFrom() const;

 private:
  std::size_t perWindow_;
  SteadyClock::duration window_;
  std::deque<SteadyClock::time_point> sent_;
  std::optional<SteadyClock::time_point> lastSummary_;
};

/// Delivery settings; the defaults are the agent's.
struct NotifierTuning {
  /// Waits before the second, third and fourth attempt; a message is dropped after the last.
  std::vector<SteadyClock::duration> retryDelays{std::chrono::seconds(1), std::chrono::seconds(5),
                                                 std::chrono::seconds(30)};
  std::chrono::milliseconds attemptTimeout{5000};
  /// Messages waiting per channel; the overflow goes into the next summary.
  std::size_t queueLimit = 32;
  std::size_t perWindow = 10;
  SteadyClock::duration window = std::chrono::minutes(1);
  /// Between two re-sends of the firing alerts to an Alertmanager channel.
  SteadyClock::duration alertmanagerResend = kAlertmanagerResend;
};

/// A channel's deliveries since start.
struct ChannelCounts {
  std::string Name;
  uint64_t Sent = 0;
  uint64_t Failed = 0;
  uint64_t Dropped = 0;
};

/// Sends alert events to the enabled channels. Observe is called by the collector after
/// each install and only queues work; one worker thread does every transfer (a libcurl
/// multi handle, so a hanging receiver delays no other channel), sleeping until work or a
/// retry is due. Each channel keeps its messages in order; a failed message is retried
/// after each of the tuning's delays and then dropped with one log line. Thread-safe.
class Notifier {
 public:
  /// `channels` must have passed ValidateChannels and be enabled; `hold` is
  /// notify_after_seconds. Starts the worker when there is a channel.
  Notifier(std::vector<config::NotificationChannel> channels, Origin origin,
           std::chrono::seconds hold, std::shared_ptr<base::Logger> log,
           NotifierTuning tuning = {});
  /// Stops at once (no grace) when Stop was not called.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Takes the alert set active at `at` and queues the events it makes. Never waits on
  /// the network. Any thread.
  void Observe(const std::vector<ActiveAlert>& active, r::Time at);

  /// Gives what is queued until `deadline` (retry waits are skipped), then abandons the
  /// rest with one log line and joins the worker. Idempotent.
  void Stop(SteadyClock::time_point deadline);

  /// Deliveries per channel, in configuration order. Any thread.
  [[nodiscard]] std::vector<ChannelCounts> Counts() const;

 private:
  struct Channel;
  struct Outgoing;

  void run();
  void enqueue(Channel& ch, const Event& ev);
  /// Picks the channel's next message when it has none; under mu_.
  void pick(Channel& ch, SteadyClock::time_point now);
  /// Records the outcome of the channel's current attempt; under mu_.
  void finish(Channel& ch, const base::Status& st, SteadyClock::time_point now);
  void wake();

  Origin origin_;
  std::shared_ptr<base::Logger> log_;
  NotifierTuning tuning_;

  mutable std::mutex mu_;
  Tracker tracker_;
  std::vector<std::unique_ptr<Channel>> channels_;
  bool stopping_ = false;
  SteadyClock::time_point deadline_{};
  void* multi_ = nullptr;  // CURLM*, kept out of the header
  std::thread worker_;
};

}  // namespace tarnwick::notify
