// The capturer's reader: frame messages in, decoded video frames out. Parses with
// FrameMessageReader, checks the announced size (1...4096 a side, equal to the JPEG's own),
// decodes into a BGRA buffer, turns the orientation into the rotation and stamps each frame with
// the clock when its message completes. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/rtc/FrameMessageReader.h"
#include "platform/rtc/JpegDecoder.h"
#include "platform/rtc/VideoTrack.h"

namespace kestrel::rtc {

class ScreenFrameReader {
 public:
  static constexpr int maxFrameSide = 4096;

  struct Sink {
    std::function<void(VideoFrame, std::vector<std::uint8_t> jpeg)> frame;
    std::function<void()> dropped;  // a message whose frame could not be made
  };

  explicit ScreenFrameReader(Sink sink);
  // False once the bytes are no stream of frame messages; the connection should end.
  bool feed(const std::uint8_t* data, std::size_t length);

 private:
  void receive(FrameMessageFields&& message);

  Sink sink_;
  JpegDecoder decoder_;
  FrameMessageReader reader_;
};

}  // namespace kestrel::rtc
