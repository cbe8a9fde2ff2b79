#pragma once

// SIGINT and SIGTERM turned into the cancellation of a context.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"

namespace tarnwick::cmd {

/// Turns the first SIGINT or SIGTERM into the cancellation of a context; later ones are
/// absorbed. Construct it on the main thread before any other thread starts: it blocks
/// both signals there (threads started afterwards inherit the mask) and waits for them on
/// a thread of its own. The destructor stops the waiting thread, absorbs signals still
/// pending, and restores the mask, so later signals act by default again. Not copyable.
class SignalCapture {
 public:
  explicit SignalCapture(base::Context run);
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

 private:
  void wait();

  base::Context run_;
  sigset_t set_{};
  sigset_t oldMask_{};
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

}  // namespace tarnwick::cmd
