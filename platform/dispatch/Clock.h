// The wall clock (the current date and time), behind an interface so that tests can set it.
// Both implementations are safe from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/foundation/Value.h"

namespace kestrel::dispatch {

using foundation::Date;

inline Date addingSeconds(Date date, double seconds) {
  return Date{date.secondsSinceReferenceDate + seconds};
}
inline bool isLater(Date a, Date b) { return a.secondsSinceReferenceDate > b.secondsSinceReferenceDate; }

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Date now() const = 0;
};

// The system's real-time clock.
class SystemWallClock final : public WallClock {
 public:
  static std::shared_ptr<SystemWallClock> shared();
  Date now() const override;
};

// A clock that moves only when told to; for tests.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(Date start = Date{700000000.0}) : seconds_(start.secondsSinceReferenceDate) {}
  Date now() const override { return Date{seconds_.load()}; }
  void set(Date date) { seconds_ = date.secondsSinceReferenceDate; }
  void advance(double seconds) {
    double current = seconds_.load();
    while (!seconds_.compare_exchange_weak(current, current + seconds)) {
    }
  }

 private:
  std::atomic<double> seconds_;
};

}  // namespace kestrel::dispatch
