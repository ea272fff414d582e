// Fuzzes the screen capturer's reader with hostile socket bytes: the first input byte picks how
// the rest is cut into reads, as the socket may cut it anywhere.
#include <cstddef>
#include <cstdint>

#include "platform/rtc/ScreenFrameReader.h"

using kestrel::rtc::ScreenFrameReader;
using kestrel::rtc::VideoFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * 97;
  ++data;
  --size;
  std::size_t frames = 0;
  ScreenFrameReader reader({[&](VideoFrame frame, std::vector<std::uint8_t> jpeg) {
                              ++frames;
                              if (!frame.buffer || jpeg.empty()) __builtin_trap();
                              if (frame.rotation != 0 && frame.rotation != 90 &&
                                  frame.rotation != 180 && frame.rotation != 270)
                                __builtin_trap();
                            },
                            [] {}});
  for (std::size_t offset = 0; offset < size; offset += chunk) {
    const std::size_t length = size - offset < chunk ? size - offset : chunk;
    if (!reader.feed(data + offset, length)) break;
  }
  return 0;
}
