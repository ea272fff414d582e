// The frame message: one JPEG frame as a serialised HTTP/1.1 response, the only data the
// extension writes to the frame socket. Layout, every header line ending in CR LF:
//
//   HTTP/1.1 200 OK
//   Content-Length: <JPEG byte count>
//   Buffer-Width: <JPEG width>
//   Buffer-Height: <JPEG height>
//   Buffer-Orientation: <orientation, 1 when the frame has none>
//   <empty line>
//   <JPEG bytes>
//
// Values are plain decimal; messages follow one another with nothing between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrel {

std::vector<std::uint8_t> frameMessage(std::span<const std::uint8_t> jpeg, std::int64_t width,
                                       std::int64_t height, std::uint32_t orientation);

}  // namespace kestrel
