// An image recipe: a pixel buffer and a scale to apply when it is rendered. Nothing is computed
// until a Context renders it. A value type; safe to pass between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/coremedia/PixelBuffer.h"

namespace kestrel::coreimage {

enum class ColorSpace { deviceRGB, sRGB };

class Image {
 public:
  // An image of the buffer's width x height pixels; a null buffer makes an empty image.
  explicit Image(std::shared_ptr<const coremedia::PixelBuffer> pixels);

  // The same image scaled by sx horizontally and sy vertically; its extent is the source size
  // times the factors, rounded to whole pixels (so sx = tw / w gives exactly tw).
  Image applyingScale(double sx, double sy) const;

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  bool isEmpty() const { return !pixels_ || width_ <= 0 || height_ <= 0; }
  // The image's own colour space; pixel buffers here carry none.
  std::optional<ColorSpace> colorSpace() const { return std::nullopt; }
  const std::shared_ptr<const coremedia::PixelBuffer>& pixels() const { return pixels_; }

 private:
  std::shared_ptr<const coremedia::PixelBuffer> pixels_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
};

}  // namespace kestrel::coreimage
