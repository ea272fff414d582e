/*
 * Builds zero-filled planes for a format, each with its row stride rounded up to 64 bytes, and
 * answers per-plane queries. An out-of-range plane index gives 0 or null.
 */
#include "platform/coremedia/PixelBuffer.h"

namespace kestrel::coremedia {

namespace {
constexpr std::size_t maxSide = 16384;
constexpr std::size_t rowAlignment = 64;

std::size_t aligned(std::size_t bytes) {
  // Rounds up to a multiple of 64: 100 becomes 128, and 64 stays 64.
  return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}
}  // namespace

PixelBuffer::PixelBuffer(PixelFormat format, std::size_t width, std::size_t height)
    : format_(format), width_(width), height_(height) {
  // The plane's bytes cover h padded rows, so bytesPerRow * h includes the padding.
  auto addPlane = [this](std::size_t w, std::size_t h, std::size_t bytesPerSample) {
    Plane plane;
    plane.width = w;
    plane.height = h;
    plane.bytesPerRow = aligned(w * bytesPerSample);
    plane.bytes.assign(plane.bytesPerRow * h, 0);
    planes_.push_back(std::move(plane));
  };
  if (format == PixelFormat::nv12) {
    addPlane(width, height, 1);
    // Chroma holds pairs, rounded up: a width of 1921 gives 961 pairs of 2 bytes, which is 1922
    // bytes, padded to 1984.
    addPlane((width + 1) / 2, (height + 1) / 2, 2);
  } else {
    // Any format other than nv12 gets one plane of 4 bytes per pixel.
    addPlane(width, height, 4);
  }
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, std::size_t width,
                                                 std::size_t height) {
  // Sides are checked before anything is allocated.
  if (width == 0 || height == 0 || width > maxSide || height > maxSide) return nullptr;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(format, width, height));
}

std::size_t PixelBuffer::planeWidth(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}
std::size_t PixelBuffer::planeHeight(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}
std::size_t PixelBuffer::bytesPerRow(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}
std::uint8_t* PixelBuffer::planeData(std::size_t plane) {
  return plane < planes_.size() ? planes_[plane].bytes.data() : nullptr;
}
const std::uint8_t* PixelBuffer::planeData(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes.data() : nullptr;
}

}  // namespace kestrel::coremedia
