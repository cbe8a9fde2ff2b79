// SIGINT and SIGTERM turned into a cancellation.
#include "cmd/signals.hpp"

#include <cerrno>
#include <ctime>

namespace tarnwick::cmd {

SignalCapture::SignalCapture(base::Context run) : run_(std::move(run)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
  waiter_ = std::thread([this] { wait(); });
}

void SignalCapture::wait() {
  bool first = true;
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (first) {
      first = false;
      run_.Cancel();
    }
  }
}

SignalCapture::~SignalCapture() {
  stopping_.store(true);
  // A signal aimed at the waiting thread itself wakes its sigwait; the flag tells it to
  // leave instead of treating the signal as a stop request.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  // Signals that came during the capture but after the waiter left are still pending;
  // they belong to the capture and are absorbed here instead of ending the process the
  // moment the mask is restored.
  const timespec none{0, 0};
  for (;;) {
    int sig = sigtimedwait(&set_, nullptr, &none);
    if (sig > 0 || (sig < 0 && errno == EINTR)) continue;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace tarnwick::cmd
