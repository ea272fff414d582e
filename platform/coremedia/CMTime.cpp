/*
 * Subtraction and conversion to seconds for CMTime. subtract settles cases in a fixed order:
 * invalid or mismatched epochs, then indefinite, then infinities, then finite values. Finite
 * values are combined exactly at the least common multiple of the timescales when everything fits.
 * Otherwise they are combined at the larger timescale in long double, rounded, flagged and
 * saturated to the infinities.
 */
#include "platform/coremedia/CMTime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kestrel::coremedia {

namespace {

constexpr std::uint32_t infinities = CMTime::flagPositiveInfinity | CMTime::flagNegativeInfinity;

// Special results have value 0, timescale 1 and epoch 0 whatever the operands' epoch.
CMTime special(std::uint32_t flag) { return CMTime{0, 1, CMTime::flagValid | flag, 0}; }

// value * factor, or nothing on overflow.
bool scaled(std::int64_t value, std::int64_t factor, std::int64_t& out) {
  // __builtin_mul_overflow returns true on overflow, so scaled is true only when out holds the
  // exact product.
  return !__builtin_mul_overflow(value, factor, &out);
}

}  // namespace

CMTime subtract(CMTime a, CMTime b) {
  if (!a.isValid() || !b.isValid() || a.epoch != b.epoch) return CMTime::invalid();
  // Checked before the infinities, so an infinity minus an indefinite time is indefinite.
  if ((a.flags | b.flags) & CMTime::flagIndefinite) return special(CMTime::flagIndefinite);
  std::uint32_t ai = a.flags & infinities;
  std::uint32_t bi = b.flags & infinities;
  if (ai || bi) {
    if (ai && bi) {
      // +inf - +inf and -inf - -inf have no value.
      if (ai == bi) return special(CMTime::flagIndefinite);
      return special(ai);
    }
    if (ai) return special(ai);
    // A finite time minus +inf is -inf, and minus -inf is +inf.
    return special(bi == CMTime::flagPositiveInfinity ? CMTime::flagNegativeInfinity
                                                      : CMTime::flagPositiveInfinity);
  }
  if (a.timescale <= 0 || b.timescale <= 0) return CMTime::invalid();

  std::uint32_t rounded = (a.flags | b.flags) & CMTime::flagHasBeenRounded;
  // For 1/30 - 1/1000 the lcm is 3000, av is 100, bv is 3, and the result is 97/3000 with no
  // rounded flag.
  std::int64_t timescale = std::lcm(std::int64_t{a.timescale}, std::int64_t{b.timescale});
  std::int64_t av = 0;
  std::int64_t bv = 0;
  std::int64_t difference = 0;
  // The exact path needs the lcm to fit int32 and both rescalings and the difference to fit int64.
  if (timescale <= std::numeric_limits<std::int32_t>::max() &&
      scaled(a.value, timescale / a.timescale, av) && scaled(b.value, timescale / b.timescale, bv) &&
      !__builtin_sub_overflow(av, bv, &difference)) {
    return CMTime{difference, static_cast<std::int32_t>(timescale), CMTime::flagValid | rounded,
                  a.epoch};
  }
  // Too fine for exact arithmetic: meet at the larger timescale, rounding.
  std::int32_t common = std::max(a.timescale, b.timescale);
  long double value = static_cast<long double>(a.value) * common / a.timescale -
                      static_cast<long double>(b.value) * common / b.timescale;
  // Differences outside int64 become infinities, which do not carry the rounded flag.
  if (value >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
    return special(CMTime::flagPositiveInfinity);
  if (value <= static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
    return special(CMTime::flagNegativeInfinity);
  return CMTime{std::llround(value), common, CMTime::flagValid | CMTime::flagHasBeenRounded,
                a.epoch};
}

// Cases are checked in this order: invalid or indefinite first, then the infinities, then value /
// timescale. The double division loses precision for values beyond 2^53.
double seconds(CMTime time) {
  if (!time.isValid() || (time.flags & CMTime::flagIndefinite))
    return std::numeric_limits<double>::quiet_NaN();
  if (time.flags & CMTime::flagPositiveInfinity) return std::numeric_limits<double>::infinity();
  if (time.flags & CMTime::flagNegativeInfinity) return -std::numeric_limits<double>::infinity();
  if (time.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

}  // namespace kestrel::coremedia
