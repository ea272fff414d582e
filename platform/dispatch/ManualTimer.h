// Timers that run only when a test fires them; for tests of logic built on TimerSource.
//
// fire() runs the event handler on the calling thread, when the timer is resumed and not
// cancelled, and answers whether it ran. Thread-safe; the handler is not run under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Timer.h"

namespace kestrel::dispatch {

class ManualTimer final : public TimerSource {
 public:
  explicit ManualTimer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  void setTimer(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) override;
  void setEventHandler(std::function<void()> handler) override;
  void resume() override;
  void cancel() override;
  bool isCancelled() const override;

  bool fire();
  bool isResumed() const;
  int cancelCount() const;
  Nanoseconds start() const;
  Nanoseconds interval() const;
  Nanoseconds leeway() const;
  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  std::shared_ptr<Queue> queue_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  Nanoseconds start_{-1}, interval_{-1}, leeway_{-1};
  bool resumed_ = false;
  int cancels_ = 0;
};

class ManualTimerFactory final : public TimerFactory {
 public:
  std::shared_ptr<TimerSource> makeTimer(std::shared_ptr<Queue> queue) override;
  std::vector<std::shared_ptr<ManualTimer>> timers() const;
  // The most recently made timer, or null.
  std::shared_ptr<ManualTimer> last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ManualTimer>> timers_;
};

}  // namespace kestrel::dispatch
