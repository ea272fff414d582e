/*
 * Builds a frame message by writing the HTTP-style header as text and appending the JPEG bytes
 * unchanged in one vector. Content-Length is always the span's byte count, so the reader knows
 * where the next message starts.
 */
#include "broadcast-extension/FrameMessage.h"

#include <string>

namespace kestrel {

std::vector<std::uint8_t> frameMessage(std::span<const std::uint8_t> jpeg, std::int64_t width,
                                       std::int64_t height, std::uint32_t orientation) {
  // Each line ends in CR LF, and the empty line at the end separates the header from the JPEG
  // bytes.
  std::string head = "HTTP/1.1 200 OK\r\n";
  head += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
  head += "Buffer-Width: " + std::to_string(width) + "\r\n";
  head += "Buffer-Height: " + std::to_string(height) + "\r\n";
  head += "Buffer-Orientation: " + std::to_string(orientation) + "\r\n";
  head += "\r\n";
  std::vector<std::uint8_t> message;
  // Reserving the final size lets both inserts fill the vector without a second allocation.
  message.reserve(head.size() + jpeg.size());
  message.insert(message.end(), head.begin(), head.end());
  message.insert(message.end(), jpeg.begin(), jpeg.end());
  return message;
}

}  // namespace kestrel
