/*
 * Image values are built here: the constructor takes its extent from the buffer. applyingScale
 * copies the image, shares its buffer and sets a new rounded extent, scaling the current extent so
 * that chained calls compound.
 */
#include "platform/coreimage/Image.h"

#include <cmath>

namespace kestrel::coreimage {

Image::Image(std::shared_ptr<const coremedia::PixelBuffer> pixels) : pixels_(std::move(pixels)) {
  if (!pixels_) return;
  width_ = static_cast<std::int64_t>(pixels_->width());
  height_ = static_cast<std::int64_t>(pixels_->height());
}

Image Image::applyingScale(double sx, double sy) const {
  Image scaled = *this;
  double width = static_cast<double>(width_) * sx;
  double height = static_cast<double>(height_) * sy;
  // NaN, infinite or negative products give 0 x 0, which isEmpty reports as empty.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0) {
    scaled.width_ = 0;
    scaled.height_ = 0;
    return scaled;
  }
  // llround sends halves away from zero: 2.5 becomes 3.
  scaled.width_ = std::llround(width);
  scaled.height_ = std::llround(height);
  return scaled;
}

}  // namespace kestrel::coreimage
