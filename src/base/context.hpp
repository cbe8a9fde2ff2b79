#pragma once

// Deadlines and cancellation for one run of work.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick::base {

/// Deadline plus cancellation for one run of work, passed down to everything that waits
/// (CPU samples, child processes, DNS queries). Children derived with WithCancel or
/// WithTimeout end when their parent ends. Thread-safe; share it by value (cheap handle).
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// A context that never ends unless cancelled.
  static Context Background();

  /// A child that also ends when Cancel() is called on it.
  [[nodiscard]] Context WithCancel() const;
  /// A child that ends at the earlier of the parent's deadline and now + timeout.
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const;
  /// A child that ends at the earlier of the parent's deadline and `deadline`.
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;

  /// Ends this context and all its children. Idempotent.
  void Cancel() const;
  /// True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  /// True when Cancel() was called (on this context or an ancestor).
  [[nodiscard]] bool Cancelled() const;
  /// The deadline, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  /// Time left before the deadline (zero when done); nullopt when there is no deadline.
  [[nodiscard]] std::optional<Clock::duration> Remaining() const;

  /// Waits for `d` or until the context ends, whichever is first.
  /// Returns true when the full duration elapsed, false when the context ended first.
  bool SleepFor(Clock::duration d) const;
  /// Blocks until the context ends.
  void Wait() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<Clock::time_point> deadline;
    std::vector<std::weak_ptr<State>> children;
    std::shared_ptr<State> parent;  // keeps the chain alive while a child exists
  };
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static void cancelState(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace tarnwick::base
