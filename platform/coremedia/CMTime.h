// Media time: a rational number of seconds (value / timescale) with validity flags and an epoch.
// A plain value type; safe to copy between threads.
#pragma once

#include <cstdint>

namespace kestrel::coremedia {

struct CMTime {
  // Flag bits, as the platform numbers them.
  static constexpr std::uint32_t flagValid = 1u << 0;
  static constexpr std::uint32_t flagHasBeenRounded = 1u << 1;
  static constexpr std::uint32_t flagPositiveInfinity = 1u << 2;
  static constexpr std::uint32_t flagNegativeInfinity = 1u << 3;
  static constexpr std::uint32_t flagIndefinite = 1u << 4;

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // all clear: the invalid time
  std::int64_t epoch = 0;

  // A valid time of value / timescale seconds; invalid when timescale is not positive.
  static constexpr CMTime make(std::int64_t value, std::int32_t timescale) {
    if (timescale <= 0) return CMTime{};
    return CMTime{value, timescale, flagValid, 0};
  }
  static constexpr CMTime invalid() { return CMTime{}; }

  constexpr bool isValid() const { return (flags & flagValid) != 0; }
  constexpr bool isNumeric() const {
    return isValid() &&
           (flags & (flagPositiveInfinity | flagNegativeInfinity | flagIndefinite)) == 0;
  }

  bool operator==(const CMTime&) const = default;
};

inline constexpr CMTime kCMTimeInvalid = CMTime::invalid();

// a - b. Invalid when either is invalid or their epochs differ; indefinite when either is
// indefinite; infinities follow the usual rules (+inf - +inf is indefinite). Differing timescales
// meet at their least common multiple when it fits in 32 bits, else at the larger one (the
// result then carries the rounded flag).
CMTime subtract(CMTime a, CMTime b);

// The time in seconds; NaN for an invalid or indefinite time, +/-infinity for the infinities.
double seconds(CMTime time);

}  // namespace kestrel::coremedia
