#include "platform/coreimage/BoxScale.h"

#include <cstddef>

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_uv.h>

namespace kestrel::coreimage {
namespace {

bool libyuvBox(const std::uint8_t* source, int sourceStride, int width, int height, int channels,
               std::uint8_t* target, int targetStride, int targetWidth, int targetHeight) {
  switch (channels) {
    case 1:
      libyuv::ScalePlane(source, sourceStride, width, height, target, targetStride, targetWidth,
                         targetHeight, libyuv::kFilterBox);
      return true;
    case 2:
      return libyuv::UVScale(source, sourceStride, width, height, target, targetStride,
                             targetWidth, targetHeight, libyuv::kFilterBox) == 0;
    case 4:
      return libyuv::ARGBScale(source, sourceStride, width, height, target, targetStride,
                               targetWidth, targetHeight, libyuv::kFilterBox) == 0;
    default:
      return false;
  }
}

// When n + 1 cells shrink to n, target cell j covers (n - j) / (n + 1) of its area with cell j
// and (j + 1) / (n + 1) with cell j + 1. This is the second share, out of 256.
unsigned secondShare(int j, int n) {
  return static_cast<unsigned>(((j + 1) * 512 + n + 1) / (2 * (n + 1)));
}

// The sums fit 16 bits (256 * 255 + 128), so the loops below run on 16-bit lanes.
void blendRows(const std::uint8_t* first, const std::uint8_t* second, unsigned secondWeight,
               std::uint8_t* out, int bytes) {
  const unsigned firstWeight = 256 - secondWeight;
  for (int x = 0; x < bytes; ++x)
    out[x] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(firstWeight * first[x] + secondWeight * second[x] + 128) >> 8);
}

void shrinkRow(const std::uint8_t* in, const std::uint16_t* firstWeight,
               const std::uint16_t* secondWeight, int channels, std::uint8_t* out, int bytes) {
  for (int x = 0; x < bytes; ++x)
    out[x] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(firstWeight[x] * in[x] + secondWeight[x] * in[x + channels] +
                                   128) >>
        8);
}

}  // namespace

bool boxScale(const std::uint8_t* source, int sourceStride, int width, int height, int channels,
              std::uint8_t* target, int targetStride, int targetWidth, int targetHeight,
              BoxScaleScratch& scratch) {
  if (targetWidth < 1 || targetHeight < 1 || targetWidth > width || targetHeight > height)
    return false;
  const int halfWidth = width / 2;
  const int halfHeight = height / 2;
  const bool shrinkAcross = halfWidth == targetWidth + 1;
  const bool shrinkDown = halfHeight == targetHeight + 1;
  if ((halfWidth != targetWidth && !shrinkAcross) || (halfHeight != targetHeight && !shrinkDown))
    return libyuvBox(source, sourceStride, width, height, channels, target, targetStride,
                     targetWidth, targetHeight);

  // Exactly half of the even part: libyuv averages 2 x 2 blocks. An odd last row or column is
  // left out, which moves the picture by at most a quarter of a target pixel.
  if (!shrinkAcross && !shrinkDown)
    return libyuvBox(source, sourceStride, 2 * halfWidth, 2 * halfHeight, channels, target,
                     targetStride, targetWidth, targetHeight);
  const int halvedStride = halfWidth * channels;
  scratch.halved.resize(static_cast<std::size_t>(halvedStride) * halfHeight);
  if (!libyuvBox(source, sourceStride, 2 * halfWidth, 2 * halfHeight, channels,
                 scratch.halved.data(), halvedStride, halfWidth, halfHeight))
    return false;

  // Then one block fewer across and/or down: each target pixel averages the two blocks under it
  // by the area it covers of each.
  const int bytes = targetWidth * channels;
  if (shrinkAcross) {
    scratch.first.resize(static_cast<std::size_t>(bytes));
    scratch.second.resize(static_cast<std::size_t>(bytes));
    for (int x = 0; x < bytes; ++x) {
      const unsigned share = secondShare(x / channels, targetWidth);
      scratch.first[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(256 - share);
      scratch.second[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(share);
    }
    scratch.row.resize(static_cast<std::size_t>(halvedStride));
  }
  for (int y = 0; y < targetHeight; ++y) {
    const std::uint8_t* row = scratch.halved.data() + static_cast<std::size_t>(y) * halvedStride;
    std::uint8_t* out = target + static_cast<std::size_t>(y) * targetStride;
    if (shrinkDown) {
      std::uint8_t* blended = shrinkAcross ? scratch.row.data() : out;
      blendRows(row, row + halvedStride, secondShare(y, targetHeight), blended, halvedStride);
      row = blended;
    }
    if (shrinkAcross)
      shrinkRow(row, scratch.first.data(), scratch.second.data(), channels, out, bytes);
  }
  return true;
}

}  // namespace kestrel::coreimage
