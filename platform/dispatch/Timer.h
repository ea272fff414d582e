// Timer sources on a dispatch queue (dispatch_source of type timer).
//
// A timer runs its event handler on its queue: first after `start`, then every `interval`; runs
// that were missed while the queue was busy coalesce into one. It does nothing until resume().
// cancel() may come from any thread: no run starts after it returns, a run in progress goes on,
// and the event handler is released on the queue afterwards (a handler that holds its own timer
// breaks that cycle this way). A resumed timer keeps itself and its queue alive until cancelled.
//
// TimerFactory makes timers; SystemTimerFactory makes real ones on the queue's io_context, and
// tests put ManualTimerFactory (ManualTimer.h) in its place.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"

namespace kestrel::dispatch {

using Nanoseconds = std::chrono::nanoseconds;

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // dispatch_source_set_timer: first run `start` from now, then every `interval`. The leeway is
  // how late a run may come; this implementation always runs as close to time as it can.
  virtual void setTimer(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) = 0;
  virtual void setEventHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue).
  virtual std::shared_ptr<TimerSource> makeTimer(std::shared_ptr<Queue> queue) = 0;
};

class SystemTimerFactory final : public TimerFactory {
 public:
  static std::shared_ptr<SystemTimerFactory> shared();
  std::shared_ptr<TimerSource> makeTimer(std::shared_ptr<Queue> queue) override;
};

}  // namespace kestrel::dispatch
