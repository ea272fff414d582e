/*
 * Halves a frame size to even sides, or gives none for a side below 4.
 */
#include "broadcast-extension/FrameGeometry.h"

namespace kestrel {

std::optional<FrameSize> halfEvenSize(std::int64_t width, std::int64_t height) {
  // Below 4 a side would halve to 0 or 1 and clear to 0.
  if (width < 4 || height < 4) return std::nullopt;
  // Integer halving, then clearing the lowest bit: 1170 gives 585, then 584; 2532 gives 1266,
  // which stays.
  auto halfEven = [](std::int64_t side) { return (side / 2) & ~std::int64_t{1}; };
  return FrameSize{halfEven(width), halfEven(height)};
}

}  // namespace kestrel
