// The size a screen frame is sent at: half of each side, rounded down to an even number.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrel {

struct FrameSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Half of w and of h, each with the lowest bit cleared (750 -> 374, 9 -> 4, 7 -> 2, 4 -> 2);
// none when a side is below 4, which would leave nothing to send.
std::optional<FrameSize> halfEvenSize(std::int64_t width, std::int64_t height);

}  // namespace kestrel
