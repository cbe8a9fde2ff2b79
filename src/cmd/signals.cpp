#include "cmd/signals.hpp"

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
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace tarnwick::cmd
