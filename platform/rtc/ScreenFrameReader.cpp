/*
 * Turns each complete frame message into a decoded frame for the sink, or a drop. The
 * FrameMessageReader built in the constructor calls receive for each message it completes inside
 * feed, so receive runs on the feeding thread. receive checks the announced size, compares it with
 * the JPEG's own, decodes into a new BGRA buffer, and hands the frame and the JPEG bytes to the
 * sink.
 */
#include "platform/rtc/ScreenFrameReader.h"

#include <chrono>

namespace kestrel::rtc {

ScreenFrameReader::ScreenFrameReader(Sink sink)
    : sink_(std::move(sink)),
      reader_([this](FrameMessageFields&& message) { receive(std::move(message)); }) {}

bool ScreenFrameReader::feed(const std::uint8_t* data, std::size_t length) {
  return reader_.feed(data, length);
}

void ScreenFrameReader::receive(FrameMessageFields&& message) {
  // Stamped before decoding, so decode time does not shift the frame's time.
  const std::int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  auto drop = [this] {
    if (sink_.dropped) sink_.dropped();
  };
  // A missing side, or a side outside 1...maxFrameSide, drops the message before any decode; for
  // example, a width of 0 or 4097.
  if (!message.width || !message.height || *message.width < 1 || *message.height < 1 ||
      *message.width > maxFrameSide || *message.height > maxFrameSide) {
    drop();
    return;
  }
  // The JPEG must be exactly the announced size: look before making the buffer.
  auto size = decoder_.size(message.body.data(), message.body.size());
  if (!size || size->width != *message.width || size->height != *message.height) {
    drop();
    return;
  }
  // After the check above, the announced size equals the JPEG's, so the decode fills this buffer
  // exactly.
  auto pixels = coremedia::PixelBuffer::create(coremedia::PixelFormat::bgra,
                                               static_cast<std::size_t>(*message.width),
                                               static_cast<std::size_t>(*message.height));
  if (!pixels || !decoder_.decode(message.body.data(), message.body.size(), *pixels)) {
    drop();
    return;
  }
  // An absent orientation counts as 0. The body is moved only here, after decode has finished
  // reading it.
  VideoFrame frame{std::move(pixels), rotationForOrientation(message.orientation.value_or(0)),
                   stamp};
  if (sink_.frame) sink_.frame(std::move(frame), std::move(message.body));
}

}  // namespace kestrel::rtc
