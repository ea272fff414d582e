// Box (area-averaging) downscaling of 8-bit images, used by the image context.
//
// Targets whose sides are half the source's (rounded down) or one pixel less, as screen frames
// have, take a fast path: libyuv averages 2 x 2 blocks, then each target pixel averages the one
// or two blocks under it, each weighted by the area it covers. Other sizes go to libyuv's box
// filter (which libyuv itself turns bilinear for shrinks of at most 2x).
// Free functions over caller-owned memory; the scratch belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel::coreimage {

struct BoxScaleScratch {
  std::vector<std::uint8_t> halved, row;       // 2 x 2 averages; one row blended down
  std::vector<std::uint16_t> first, second;    // per-byte weights (out of 256) across
};

// Scales `source` (width x height pixels of `channels` interleaved bytes: 1 for a plane, 2 for
// NV12 chroma pairs, 4 for BGRA) to targetWidth x targetHeight into `target`. False when a
// target side is not in 1...source side.
bool boxScale(const std::uint8_t* source, int sourceStride, int width, int height, int channels,
              std::uint8_t* target, int targetStride, int targetWidth, int targetHeight,
              BoxScaleScratch& scratch);

}  // namespace kestrel::coreimage
