// The image context: renders images (scaling with a box filter) and encodes them as JPEG.
//
// Safe to use from several threads at once: each encode borrows a TurboJPEG encoder and scratch
// planes from the context's pool, so threads do not wait on one another. Make one per process
// and keep it. NV12 frames go from their YUV planes straight to JPEG, with no RGB pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreimage/Image.h"

namespace kestrel::coreimage {

struct ContextOptions {
  // Kept for the platform's option of the same name: this context never caches images.
  bool cacheIntermediates = false;
};

class Context {
 public:
  static std::shared_ptr<Context> create(ContextOptions options = {});
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The image, scaled to its extent, as JPEG at the quality (0...1, clamped); nothing when the
  // image is empty, its extent is larger than the source or encoding fails. The colour space is
  // recorded as the image's; no colour profile is embedded.
  std::optional<std::vector<std::uint8_t>> jpegRepresentation(const Image& image,
                                                               ColorSpace colorSpace,
                                                               double quality);

 private:
  struct Encoder;
  struct Pool;
  Context();
  std::unique_ptr<Pool> pool_;
};

}  // namespace kestrel::coreimage
