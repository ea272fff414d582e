/*
 * A test timer that records its settings under one mutex and runs its handler only when a test
 * calls fire, on the calling thread and not on the queue it was given. The factory keeps every
 * timer it makes, so tests can reach and drive them.
 */
#include "platform/dispatch/ManualTimer.h"

namespace kestrel::dispatch {

void ManualTimer::setTimer(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) {
  std::lock_guard lock(mutex_);
  start_ = start;
  interval_ = interval;
  leeway_ = leeway;
}

void ManualTimer::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ManualTimer::resume() {
  std::lock_guard lock(mutex_);
  resumed_ = true;
}

void ManualTimer::cancel() {
  std::function<void()> released;  // dropped outside the lock: it may hold this timer
  std::lock_guard lock(mutex_);
  ++cancels_;
  // Each call is counted; the handler is cleared on the first one.
  released.swap(handler_);
}

bool ManualTimer::isCancelled() const {
  std::lock_guard lock(mutex_);
  // Stays true once cancelled; resume does not clear it.
  return cancels_ > 0;
}

bool ManualTimer::fire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Returns false when the timer is not resumed, is cancelled or has no handler.
    if (!resumed_ || cancels_ > 0 || !handler_) return false;
    // Copied rather than moved so the handler stays for later fires. It is called outside the
    // lock, so it may call cancel or setEventHandler without deadlocking on the mutex.
    handler = handler_;
  }
  handler();
  return true;
}

bool ManualTimer::isResumed() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

int ManualTimer::cancelCount() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}

Nanoseconds ManualTimer::start() const {
  std::lock_guard lock(mutex_);
  return start_;
}

Nanoseconds ManualTimer::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

Nanoseconds ManualTimer::leeway() const {
  std::lock_guard lock(mutex_);
  return leeway_;
}

std::shared_ptr<TimerSource> ManualTimerFactory::makeTimer(std::shared_ptr<Queue> queue) {
  auto timer = std::make_shared<ManualTimer>(std::move(queue));
  std::lock_guard lock(mutex_);
  // The factory holds a reference, so each timer outlives the code that asked for it.
  timers_.push_back(timer);
  return timer;
}

std::vector<std::shared_ptr<ManualTimer>> ManualTimerFactory::timers() const {
  std::lock_guard lock(mutex_);
  // Returns a snapshot copy of the list.
  return timers_;
}

std::shared_ptr<ManualTimer> ManualTimerFactory::last() const {
  std::lock_guard lock(mutex_);
  return timers_.empty() ? nullptr : timers_.back();
}

}  // namespace kestrel::dispatch
