// A thin handle over a TurboJPEG decompressor. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/coremedia/PixelBuffer.h"

namespace kestrel::rtc {

struct JpegSize {
  int width = 0;
  int height = 0;
};

class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // The image's size from its header, or none when it is no JPEG this decoder reads.
  std::optional<JpegSize> size(const std::uint8_t* jpeg, std::size_t length);
  // Decodes into a BGRA buffer of exactly the image's size; false on any failure.
  bool decode(const std::uint8_t* jpeg, std::size_t length, coremedia::PixelBuffer& bgra);

 private:
  void* handle_;
};

}  // namespace kestrel::rtc
