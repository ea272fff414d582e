// The wait that poll() is given for a deadline: the milliseconds left, rounded up so that a wake
// is never early, 0 once it has passed, and at most a minute (a caller loops anyway).
// Threads: any.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kestrel::sim {

inline int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace kestrel::sim
