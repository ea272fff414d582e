/*
 * Holds one TurboJPEG decompression handle from construction to destruction. size() reads only the
 * header. decode() checks the buffer's format and size before decompressing straight into its
 * first plane.
 */
#include "platform/rtc/JpegDecoder.h"

#include <turbojpeg.h>

#include <climits>

namespace kestrel::rtc {

// A null handle is allowed; size() then answers none, so decode() fails too.
JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
  if (handle_) tjDestroy(handle_);
}

std::optional<JpegSize> JpegDecoder::size(const std::uint8_t* jpeg, std::size_t length) {
  // Lengths beyond ULONG_MAX cannot be passed as TurboJPEG's unsigned long.
  if (!handle_ || !jpeg || length == 0 || length > ULONG_MAX) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle_, jpeg, static_cast<unsigned long>(length), &width, &height,
                          &subsampling, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  return JpegSize{width, height};
}

bool JpegDecoder::decode(const std::uint8_t* jpeg, std::size_t length,
                         coremedia::PixelBuffer& bgra) {
  if (bgra.format() != coremedia::PixelFormat::bgra) return false;
  auto header = size(jpeg, length);
  if (!header || static_cast<std::size_t>(header->width) != bgra.width() ||
      static_cast<std::size_t>(header->height) != bgra.height())
    return false;
  // Strict: a damaged image (even one TurboJPEG only warns about) is no frame.
  int status = tjDecompress2(handle_, jpeg, static_cast<unsigned long>(length), bgra.planeData(0),
                             header->width, static_cast<int>(bgra.bytesPerRow(0)), header->height,
                             TJPF_BGRA, 0);
  // Rows are written at the buffer's own bytesPerRow pitch, so padded rows are kept intact.
  return status == 0;
}

}  // namespace kestrel::rtc
