/*
 * Implements system timers as a QueueTimer that arms an asio steady_timer on its queue's
 * io_context, so the handler runs as one of the queue's tasks. resume computes the first deadline
 * on the calling thread and posts arm to the queue. Each expiry runs fire, which runs the handler
 * and re-arms for the next period until the timer is cancelled or the interval is not positive.
 * Every posted task and pending wait holds a shared_ptr to the timer.
 */
#include "platform/dispatch/Timer.h"

#include <asio.hpp>
#include <atomic>
#include <mutex>

namespace kestrel::dispatch {
namespace {

using Steady = std::chrono::steady_clock;

class QueueTimer final : public TimerSource, public std::enable_shared_from_this<QueueTimer> {
 public:
  explicit QueueTimer(std::shared_ptr<Queue> queue)
      : queue_(std::move(queue)), timer_(queue_->context()) {}

  void setTimer(Nanoseconds start, Nanoseconds interval, Nanoseconds) override {
    std::lock_guard lock(mutex_);
    start_ = start;
    interval_ = interval;
  }

  void setEventHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void resume() override {
    // Only the first resume counts. A resume after cancel still marks the timer resumed but arms
    // nothing.
    if (resumed_.exchange(true) || cancelled_) return;
    Nanoseconds start;
    {
      std::lock_guard lock(mutex_);
      start = start_;
    }
    const auto due = Steady::now() + start;
    // The steady_timer belongs to the queue's thread: arm it there.
    queue_->async([self = shared_from_this(), due] { self->arm(due); });
  }

  void cancel() override {
    if (cancelled_.exchange(true)) return;
    queue_->async([self = shared_from_this()] {
      self->timer_.cancel();
      // released is declared before the lock, so it is destroyed after the lock is released; the
      // handler's destructor therefore never runs while mutex_ is held.
      std::function<void()> released;
      std::lock_guard lock(self->mutex_);
      released.swap(self->handler_);
    });
  }

  bool isCancelled() const override { return cancelled_; }

 private:
  void arm(Steady::time_point due) {
    if (cancelled_) return;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), due](const asio::error_code& ec) {
      if (ec || self->cancelled_) return;
      self->fire(due);
    });
  }

  void fire(Steady::time_point due) {
    std::function<void()> handler;
    Nanoseconds interval;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
      interval = interval_;
    }
    if (handler) handler();
    if (cancelled_ || interval <= Nanoseconds::zero()) return;
    auto next = due + interval;
    const auto now = Steady::now();
    // For example, with due 0, interval 10 and now 35, next starts at 10; (35-10)/10 = 2, plus 1
    // gives 3 periods, so next becomes 40 and the runs at 10, 20 and 30 are skipped.
    if (next <= now) next += ((now - next) / interval + 1) * interval;  // missed runs coalesce
    arm(next);
  }

  std::shared_ptr<Queue> queue_;  // declared first: outlives the timer below
  asio::steady_timer timer_;
  std::mutex mutex_;
  Nanoseconds start_{0};
  Nanoseconds interval_{0};
  std::function<void()> handler_;
  std::atomic<bool> resumed_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<SystemTimerFactory> SystemTimerFactory::shared() {
  static auto factory = std::make_shared<SystemTimerFactory>();
  return factory;
}

std::shared_ptr<TimerSource> SystemTimerFactory::makeTimer(std::shared_ptr<Queue> queue) {
  if (!queue) return nullptr;
  return std::make_shared<QueueTimer>(std::move(queue));
}

}  // namespace kestrel::dispatch
