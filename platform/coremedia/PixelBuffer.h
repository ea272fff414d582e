// Pixel buffers: an image in memory with owned planes and row strides.
//
// NV12 (bi-planar 4:2:0: a full-size luma plane, then a half-size plane of interleaved Cb/Cr
// pairs) and 32-bit BGRA. A PixelBuffer is shared by reference (std::shared_ptr); its pixels may
// be written by whoever fills it and read from any thread once handed on; nothing locks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel::coremedia {

enum class PixelFormat {
  nv12,  // '420f': Y plane + interleaved CbCr plane, full range
  bgra,  // 'BGRA': one plane, 4 bytes per pixel in memory order B, G, R, A
};

class PixelBuffer {
 public:
  // A zero-filled buffer; rows padded to a multiple of 64 bytes. Null when a side is 0 or the
  // buffer would be absurdly large (a side over 16384 pixels).
  static std::shared_ptr<PixelBuffer> create(PixelFormat format, std::size_t width,
                                             std::size_t height);

  PixelFormat format() const { return format_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }

  // Planes: NV12 has 2 (0 luma, 1 chroma pairs), BGRA has 1.
  std::size_t planeCount() const { return planes_.size(); }
  // Width and height of a plane in its own samples (NV12 chroma: pairs, rounded up).
  std::size_t planeWidth(std::size_t plane) const;
  std::size_t planeHeight(std::size_t plane) const;
  std::size_t bytesPerRow(std::size_t plane) const;
  std::uint8_t* planeData(std::size_t plane);
  const std::uint8_t* planeData(std::size_t plane) const;

 private:
  struct Plane {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
  };
  PixelBuffer(PixelFormat format, std::size_t width, std::size_t height);

  PixelFormat format_;
  std::size_t width_;
  std::size_t height_;
  std::vector<Plane> planes_;
};

}  // namespace kestrel::coremedia
