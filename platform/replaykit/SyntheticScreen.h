// Synthetic screen frames for the extension host: a fixed background, a square that moves with
// every frame and the frame number drawn in large digits, so a receiver can tell frames apart.
//
// Frame n has the presentation time n / framesPerSecond seconds and the orientation attachment 1.
// One SyntheticScreen belongs to one thread. It reuses a pixel buffer once nobody else holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coremedia/SampleBuffer.h"

namespace kestrel::replaykit {

struct ScreenFormat {
  std::size_t width = 1170;
  std::size_t height = 2532;
  coremedia::PixelFormat pixelFormat = coremedia::PixelFormat::nv12;
  int framesPerSecond = 60;
};

class SyntheticScreen {
 public:
  explicit SyntheticScreen(ScreenFormat format);

  // The video sample buffer of frame `index`; one without a pixel buffer if none could be made.
  coremedia::SampleBuffer frame(std::int64_t index);
  const ScreenFormat& format() const { return format_; }

  // The frame number drawn into a frame of a screen `screenWidth` pixels wide, read back from
  // `image`: that frame itself, or a picture of it scaled by image width / screenWidth (as the
  // app receives it, halved and through JPEG). Nothing when no number can be read there.
  static std::optional<std::int64_t> readFrameNumber(const coremedia::PixelBuffer& image,
                                                     std::size_t screenWidth);

 private:
  std::shared_ptr<coremedia::PixelBuffer> freeBuffer();
  void draw(coremedia::PixelBuffer& buffer, std::int64_t index) const;

  ScreenFormat format_;
  std::shared_ptr<coremedia::PixelBuffer> background_;
  std::vector<std::shared_ptr<coremedia::PixelBuffer>> pool_;
};

}  // namespace kestrel::replaykit
