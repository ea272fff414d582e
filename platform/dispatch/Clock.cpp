#include "platform/dispatch/Clock.h"

#include <chrono>

namespace kestrel::dispatch {

std::shared_ptr<SystemWallClock> SystemWallClock::shared() {
  static auto clock = std::make_shared<SystemWallClock>();
  return clock;
}

Date SystemWallClock::now() const {
  // The reference date, 2001-01-01 00:00:00 UTC, is 978307200 seconds after the Unix epoch.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(since).count() - 978307200.0};
}

}  // namespace kestrel::dispatch
