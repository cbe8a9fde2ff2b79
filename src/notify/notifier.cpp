// The delivery worker: per-channel queues, retries, rate limit and summaries, Alertmanager
// re-sends, all driven by one libcurl multi handle.
#include "notify/notifier.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "notify/channel.hpp"
#include "notify/transport.hpp"

namespace tarnwick::notify {

namespace {

// Folded events kept for the summary's text (and for Alertmanager's state); beyond this
// they are only counted.
constexpr std::size_t kFoldedKept = 200;

// The header keeps the multi handle as a void pointer, and this turns it back into the libcurl
// type at each use.
CURLM* multiOf(void* p) { return static_cast<CURLM*>(p); }

}  // namespace

bool RateLimit::Take(SteadyClock::time_point now) {
  while (!sent_.empty() && now - sent_.front() >= window_) sent_.pop_front();
  // A refused call records nothing, so asking again does not use up capacity.
  if (sent_.size() >= perWindow_) return false;
  sent_.push_back(now);
  return true;
}

bool RateLimit::SummaryAllowed(SteadyClock::time_point now) const {
  // The first summary is always allowed; after that, at most one per window counted from the last
  // one recorded.
  return !lastSummary_ || now - *lastSummary_ >= window_;
}

SteadyClock::time_point RateLimit::SummaryFrom() const {
  // With no summary yet this returns the clock's epoch, which is already past, so the caller's
  // wait comes out as zero.
  return lastSummary_ ? *lastSummary_ + window_ : SteadyClock::time_point{};
}

// One message on its way: an event, a summary of folded events, or Alertmanager's re-send.
struct Notifier::Outgoing {
  enum class Kind { Event, Summary, Refresh } kind = Kind::Event;
  notify::Event event;
  std::vector<notify::Event> folded;
  // Counts every folded event, including those beyond kFoldedKept that `folded` no longer holds.
  std::size_t total = 0;
  std::optional<Request> request;  // formatted at the first attempt, reused by retries
  std::size_t attempts = 0;
  // The default epoch makes a new message due at once; only a failed attempt moves it into the
  // future.
  SteadyClock::time_point due{};
};

struct Notifier::Channel {
  Channel(config::NotificationChannel c, std::size_t perWindow, SteadyClock::duration window)
      : cfg(std::move(c)), limit(perWindow, window) {}

  config::NotificationChannel cfg;
  std::deque<notify::Event> queue;
  std::vector<notify::Event> folded;
  std::size_t foldedTotal = 0;
  RateLimit limit;
  std::optional<Outgoing> current;
  std::unique_ptr<Transfer> transfer;  // set while an attempt is in flight
  // Re-sends run only while armed. The first enqueued event arms them, and a re-send finding
  // nothing firing disarms them.
  SteadyClock::time_point nextRefresh{};
  bool refreshArmed = false;
  // Counters are atomic so that Counts can read them without taking mu_.
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> dropped{0};

  [[nodiscard]] bool alertmanager() const { return cfg.Type == "alertmanager"; }
  [[nodiscard]] bool reaches(const notify::Event& ev) const {
    // A resolution is routed by whether the alert was ever announced critical, so a channel that
    // received the escalation also receives its resolution.
    if (ev.Kind == EventKind::Resolved)
      return LevelReaches(ev.WasCritical ? "critical" : "warning", cfg.MinLevel);
    return LevelReaches(ev.Alert.Level, cfg.MinLevel);
  }
  void fold(notify::Event ev) {
    if (folded.size() < kFoldedKept) folded.push_back(std::move(ev));
    ++foldedTotal;
  }
  // Messages this channel still holds, the current one included.
  [[nodiscard]] std::size_t pending() const {
    // All folded events count as one message, the single summary they become.
    return queue.size() + (current ? 1 : 0) + (foldedTotal > 0 ? 1 : 0);
  }
};

Notifier::Notifier(std::vector<config::NotificationChannel> channels, Origin origin,
                   std::chrono::seconds hold, std::shared_ptr<base::Logger> log,
                   NotifierTuning tuning)
    : origin_(std::move(origin)), log_(std::move(log)), tuning_(std::move(tuning)), tracker_(hold) {
  for (auto& c : channels) {
    log_->Info(
        "notification channel",
        {{"name", c.Name}, {"type", c.Type}, {"url", RedactUrl(c.Url)}, {"min_level", c.MinLevel}});
    channels_.push_back(std::make_unique<Channel>(std::move(c), tuning_.perWindow, tuning_.window));
  }
  // Without channels there is no multi handle and no worker; Observe and wake then return at once.
  if (channels_.empty()) return;
  InitCurl();
  multi_ = curl_multi_init();
  // multi_ stays null, so Observe, wake and the destructor do nothing, and no worker is started.
  if (multi_ == nullptr) {
    log_->Error("notifications disabled", {{"error", "cannot create a transfer handle"}});
    return;
  }
  worker_ = std::thread([this] { run(); });
}

Notifier::~Notifier() {
  // Stop with a deadline of now makes the worker break on its first check, abandoning everything.
  // The multi handle is cleaned up only after the worker has been joined.
  Stop(SteadyClock::now());
  if (multi_ != nullptr) curl_multi_cleanup(multiOf(multi_));
}

void Notifier::wake() {
  // This interrupts the worker's curl_multi_poll so it picks up new work without waiting for its
  // timeout.
  if (multi_ != nullptr) curl_multi_wakeup(multiOf(multi_));
}

void Notifier::Observe(const std::vector<ActiveAlert>& active, r::Time at) {
  if (multi_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    // After Stop, new alert sets are not even tracked.
    if (stopping_) return;
    // The tracker is fed under mu_ because the worker reads tracker_.Firing() in pick.
    const auto events = tracker_.Observe(active, at);
    if (events.empty()) return;
    for (auto& ch : channels_) {
      for (const auto& ev : events) {
        if (ch->reaches(ev)) enqueue(*ch, ev);
      }
    }
  }
  // Woken outside the lock so the worker can take mu_ as soon as it runs.
  wake();
}

void Notifier::enqueue(Channel& ch, const Event& ev) {
  // With queueLimit 32, the 33rd waiting event goes into the summary instead.
  if (ch.queue.size() >= tuning_.queueLimit) {
    ch.fold(ev);
  } else {
    ch.queue.push_back(ev);
  }
  if (ch.alertmanager() && !ch.refreshArmed) {
    ch.refreshArmed = true;
    ch.nextRefresh = SteadyClock::now() + tuning_.alertmanagerResend;
  }
}

void Notifier::pick(Channel& ch, SteadyClock::time_point now) {
  // Only one message per channel at a time, which keeps each channel's deliveries in order.
  if (ch.current) return;
  // A due re-send goes before queued events. None are started once stopping.
  if (ch.alertmanager() && ch.refreshArmed && now >= ch.nextRefresh && !stopping_) {
    ch.nextRefresh = now + tuning_.alertmanagerResend;
    std::vector<Event> firing;
    for (auto& ev : tracker_.Firing()) {
      if (ch.reaches(ev)) firing.push_back(std::move(ev));
    }
    // Nothing firing means nothing to re-send until the next event re-arms it.
    if (firing.empty()) {
      ch.refreshArmed = false;
    } else {
      Outgoing out;
      out.kind = Outgoing::Kind::Refresh;
      out.folded = std::move(firing);
      ch.current = std::move(out);
      return;
    }
  }
  if (!ch.queue.empty()) {
    // The limit is charged when a message is picked, not when it is delivered, so retries never
    // charge it again.
    if (ch.limit.Take(now)) {
      Outgoing out;
      out.event = std::move(ch.queue.front());
      ch.queue.pop_front();
      ch.current = std::move(out);
      return;
    }
    // Over the limit: what waits now goes into the summary.
    while (!ch.queue.empty()) {
      ch.fold(std::move(ch.queue.front()));
      ch.queue.pop_front();
    }
  }
  // Summaries do not go through Take; they have their own once-per-window allowance, recorded at
  // pick time.
  if (ch.foldedTotal > 0 && ch.limit.SummaryAllowed(now)) {
    ch.limit.SummarySent(now);
    Outgoing out;
    out.kind = Outgoing::Kind::Summary;
    out.folded = std::move(ch.folded);
    out.total = ch.foldedTotal;
    // Clears the moved-from vector so it is known to be empty before new folds arrive.
    ch.folded.clear();
    ch.foldedTotal = 0;
    ch.current = std::move(out);
  }
}

void Notifier::finish(Channel& ch, const base::Status& st, SteadyClock::time_point now) {
  // The easy handle has already been removed from the multi handle by run, so it can be destroyed
  // here.
  ch.transfer.reset();
  Outgoing& out = *ch.current;
  if (st.ok()) {
    ch.sent.fetch_add(1, std::memory_order_relaxed);
    ch.current.reset();
    return;
  }
  ch.failed.fetch_add(1, std::memory_order_relaxed);
  // Counts failed attempts only. It selects the retry delay and decides when to drop.
  ++out.attempts;
  // A failed re-send is not retried: the next one carries the same state.
  if (out.kind == Outgoing::Kind::Refresh) {
    ch.current.reset();
    return;
  }
  // With three delays, failures 1 to 3 schedule retries after 1s, 5s and 30s, and the fourth
  // failure drops the message: four attempts in all.
  if (out.attempts <= tuning_.retryDelays.size()) {
    // The formatted request is kept, so a retry sends the same body.
    out.due = now + tuning_.retryDelays[out.attempts - 1];
    return;
  }
  ch.dropped.fetch_add(1, std::memory_order_relaxed);
  log_->Warn("notification dropped", {{"channel", ch.cfg.Name},
                                      {"attempts", std::to_string(out.attempts)},
                                      {"error", st.error().message}});
  ch.current.reset();
}

void Notifier::run() {
  CURLM* multi = multiOf(multi_);
  for (;;) {
    // Transfers are created under the lock but added to the multi handle outside it.
    std::vector<Channel*> starting;
    long waitMs = 0;
    {
      std::lock_guard lock(mu_);
      const auto now = SteadyClock::now();
      if (stopping_ && now >= deadline_) break;
      bool busy = false;
      // Caps the sleep at one minute, even with nothing due.
      auto next = now + std::chrono::minutes(1);
      for (auto& chp : channels_) {
        Channel& ch = *chp;
        pick(ch, now);
        if (ch.current && !ch.transfer) {
          Outgoing& out = *ch.current;
          // While stopping, retry waits are skipped so the remaining attempts fit before the
          // deadline.
          if (out.due <= now || stopping_) {
            if (!out.request) {
              // The wall time is taken at the first attempt and kept for every retry.
              const r::Time wall = std::chrono::system_clock::now();
              switch (out.kind) {
                case Outgoing::Kind::Event:
                  out.request = FormatEvent(ch.cfg, origin_, out.event, wall);
                  break;
                case Outgoing::Kind::Summary:
                  out.request = FormatSummary(ch.cfg, origin_, out.folded, out.total, wall);
                  break;
                case Outgoing::Kind::Refresh:
                  out.request = FormatAlertmanagerRefresh(ch.cfg, origin_, out.folded, wall);
                  break;
              }
            }
            ch.transfer = std::make_unique<Transfer>(ch.cfg, *out.request, tuning_.attemptTimeout);
            starting.push_back(&ch);
          } else {
            next = std::min(next, out.due);
          }
        }
        // A channel with a message on its way wakes the loop when that ends; only an idle
        // one waits for its summary or re-send to fall due.
        if (ch.current) {
          busy = true;
        } else {
          // SummaryFrom may be in the past (no summary yet), which makes the wait zero.
          if (ch.foldedTotal > 0) next = std::min(next, ch.limit.SummaryFrom());
          if (ch.refreshArmed && !stopping_) next = std::min(next, ch.nextRefresh);
        }
      }
      if (stopping_) {
        // What cannot go now (a summary the limit still holds back) is not waited for.
        if (!busy) break;
        // While messages are in flight, the wait never runs past the deadline.
        next = std::min(next, deadline_);
      }
      // Rounded up so the loop does not wake just before a due time and spin; a past due time
      // gives zero.
      waitMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(
                                     std::max(next - now, SteadyClock::duration{}))
                                     .count());
    }
    for (Channel* ch : starting) {
      CURL* easy = ch->transfer->Handle();
      // A handle that could not be created counts as a failed attempt, so the usual retry delays
      // apply.
      if (easy == nullptr) {
        std::lock_guard lock(mu_);
        finish(*ch, base::Error{"cannot start a transfer", 0}, SteadyClock::now());
        continue;
      }
      // Stores the channel pointer on the handle to find the channel on completion. Channels live
      // behind unique_ptr, so the pointer stays valid.
      curl_easy_setopt(easy, CURLOPT_PRIVATE, ch);
      curl_multi_add_handle(multi, easy);
    }
    int running = 0;
    // Drives every transfer as far as possible without blocking.
    curl_multi_perform(multi, &running);
    bool finished = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Channel* ch = nullptr;
      // CURLINFO_PRIVATE is read through a char pointer-to-pointer, hence the cast.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ch));
      const CURLcode code = msg->data.result;
      // Removed before finish, because finish destroys the Transfer that owns this easy handle.
      curl_multi_remove_handle(multi, msg->easy_handle);
      if (ch == nullptr) continue;
      std::lock_guard lock(mu_);
      // Outcome reads the response code from the handle, which is still alive at this point.
      finish(*ch, ch->transfer->Outcome(code), SteadyClock::now());
      finished = true;
    }
    // After a completion or a new start, loop again at once so pick can schedule the next message
    // without sleeping.
    if (finished || !starting.empty()) continue;
    int ready = 0;
    // Sleeps until socket activity, a wake, or the computed due time, capped at 60 seconds like
    // `next`.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(waitMs, 60000L)), &ready);
  }

  // The deadline has passed: whatever is still in flight or queued is abandoned.
  std::lock_guard lock(mu_);
  std::size_t abandoned = 0;
  for (auto& chp : channels_) {
    Channel& ch = *chp;
    if (ch.transfer) {
      // The handle must leave the multi handle before its Transfer is destroyed.
      curl_multi_remove_handle(multi, ch.transfer->Handle());
      ch.transfer.reset();
    }
    // Counted before clearing, and includes a message that was in flight.
    const std::size_t n = ch.pending();
    ch.dropped.fetch_add(n, std::memory_order_relaxed);
    abandoned += n;
    ch.queue.clear();
    ch.current.reset();
    ch.folded.clear();
    ch.foldedTotal = 0;
  }
  if (abandoned > 0) {
    log_->Warn("notifications dropped at stop", {{"count", std::to_string(abandoned)}});
  }
}

void Notifier::Stop(SteadyClock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // The first Stop's deadline stands; later calls only wake and join.
    if (!stopping_) {
      stopping_ = true;
      deadline_ = deadline;
    }
  }
  wake();
  // After the first join the thread is no longer joinable, so repeated calls and the destructor
  // return promptly.
  if (worker_.joinable()) worker_.join();
}

std::vector<ChannelCounts> Notifier::Counts() const {
  // channels_ is filled only in the constructor, so reading it here without mu_ relies on that.
  std::vector<ChannelCounts> out;
  out.reserve(channels_.size());
  for (const auto& ch : channels_) {
    out.push_back({ch->cfg.Name, ch->sent.load(std::memory_order_relaxed),
                   ch->failed.load(std::memory_order_relaxed),
                   ch->dropped.load(std::memory_order_relaxed)});
  }
  return out;
}

}  // namespace tarnwick::notify
