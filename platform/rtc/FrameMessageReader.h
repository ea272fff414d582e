// Reads frame messages from the bytes of the frame socket, incrementally: an HTTP/1.1 response
// per frame with the fields "Content-Length", "Buffer-Width", "Buffer-Height" and
// "Buffer-Orientation" (in any order, names in any case) and a JPEG body. Other fields and the
// status line are parsed and ignored. Messages may follow one another within one read.
//
// The stream is refused (feed() answers false, for good) when it is not HTTP, has no
// Content-Length, or would make the reader hold more than a frame ever needs: a header part over
// 16 KiB or a body over 32 MiB. A message whose size fields are missing or absurd still parses;
// the frame it carries is the caller's to drop. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/HttpResponseParser.h"

namespace kestrel::rtc {

struct FrameMessageFields {
  std::optional<std::int64_t> width;        // "Buffer-Width", when a decimal number
  std::optional<std::int64_t> height;       // "Buffer-Height", when a decimal number
  std::optional<std::int32_t> orientation;  // "Buffer-Orientation", when a signed 32-bit number
  std::vector<std::uint8_t> body;           // exactly "Content-Length" bytes
};

class FrameMessageReader final : private HttpResponseHandler {
 public:
  static constexpr std::size_t maxHeaderBytes = 16 * 1024;
  static constexpr std::int64_t maxBodyBytes = 32 * 1024 * 1024;

  // `onMessage` is called, during feed(), for each message completed.
  explicit FrameMessageReader(std::function<void(FrameMessageFields&&)> onMessage);

  bool feed(const std::uint8_t* data, std::size_t length);
  bool failed() const { return parser_.failed(); }
  // Whether a message has begun and not completed (the stream ended inside it).
  bool inMessage() const { return inMessage_; }

 private:
  enum class Field { other, contentLength, width, height, orientation };

  bool messageBegin() override;
  bool headerField(std::string_view piece) override;
  bool headerValue(std::string_view piece) override;
  bool headersComplete(std::int64_t bodyLength, bool hasContentLength) override;
  bool body(std::string_view piece) override;
  bool messageComplete() override;
  bool count(std::size_t bytes);
  void commitField();

  std::function<void(FrameMessageFields&&)> onMessage_;
  HttpResponseParser parser_;
  FrameMessageFields current_;
  std::string fieldName_;
  std::string fieldValue_;
  bool inValue_ = false;
  bool inMessage_ = false;
  bool sawContentLength_ = false;
  std::optional<std::int64_t> contentLength_;
  std::size_t headerBytes_ = 0;
  std::int64_t bodyLength_ = 0;
};

// The frame's rotation in degrees for its orientation: 3 -> 180, 6 -> 270, 8 -> 90, else 0.
int rotationForOrientation(std::int32_t orientation);

}  // namespace kestrel::rtc
