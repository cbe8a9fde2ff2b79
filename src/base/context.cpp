// Deadlines and cancellation shared by everything that waits.
#include "base/context.hpp"

#include <algorithm>

namespace tarnwick::base {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  // The parent link keeps every ancestor's state alive while this child exists.
  child->parent = s_;
  bool cancelNow = false;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    // A parent already cancelled does not register the child; the child is cancelled after the
    // parent's lock is released.
    if (s_->cancelled) {
      cancelNow = true;
    } else {
      // Drop references to children that are gone so a long-lived parent does not grow.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (cancelNow) cancelState(child);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  std::lock_guard lock(c.s_->mu);
  // A deadline can only tighten: with the parent ending at now + 10 s, WithDeadline(now + 30 s)
  // keeps now + 10 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::cancelState(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Children are taken out under the lock, then notified and cancelled without holding it, so no
    // two states' locks are held at once; a repeated call stops at the cancelled check.
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c);
  }
}

void Context::Cancel() const { cancelState(s_); }

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  // Passing the deadline never sets `cancelled`, so Done turns true by clock while Cancelled stays
  // false.
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

bool Context::Cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  std::lock_guard lock(s_->mu);
  // Cancelled counts as zero time left even with no deadline.
  if (s_->cancelled) return Clock::duration::zero();
  if (!s_->deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *s_->deadline - Clock::now());
}

bool Context::SleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  const auto limit = s_->deadline ? std::min(until, *s_->deadline) : until;
  // The wait ends at the deadline if it comes before `until`; then the clock check below returns
  // false.
  s_->cv.wait_until(lock, limit, [&] { return s_->cancelled; });
  if (s_->cancelled) return false;
  return Clock::now() >= until;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  while (!s_->cancelled) {
    if (s_->deadline) {
      // The loop re-waits after spurious wakeups; a timeout returns only once the clock really
      // reached the deadline.
      if (s_->cv.wait_until(lock, *s_->deadline) == std::cv_status::timeout &&
          Clock::now() >= *s_->deadline) {
        return;
      }
    } else {
      s_->cv.wait(lock);
    }
  }
}

}  // namespace tarnwick::base
