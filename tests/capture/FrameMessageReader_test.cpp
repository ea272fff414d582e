/*
 * Tests FrameMessageReader, which turns a byte stream of HTTP-style responses into
 * FrameMessageFields (width, height, orientation, body) handed to a callback. The feed helper
 * pushes text in fixed-size pieces, stops at the first piece the reader refuses, and collects
 * every delivered message. The cases check that results do not depend on how the bytes are cut,
 * that non-numeric fields are left empty, that malformed or oversized streams are refused with
 * nothing delivered, and how rotationForOrientation maps orientation values.
 */
#include "platform/rtc/FrameMessageReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::rtc {
namespace {

// Puts Content-Length from the body's size first, then the caller's fields, then the blank line;
// each field must end its own line with \r\n.
std::string message(const std::string& body, const std::string& fields) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
         "\r\n" + body;
}

struct Fed {
  bool ok = true;
  std::vector<FrameMessageFields> messages;
};

// Feeds the text in pieces of `chunk` bytes (0: all at once).
Fed feed(const std::string& text, std::size_t chunk = 0) {
  Fed fed;
  FrameMessageReader reader([&](FrameMessageFields&& m) { fed.messages.push_back(std::move(m)); });
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // A chunk of 0 means the whole text in one call; empty text gets chunk 1 only so the step is
  // nonzero, and the loop below then does not run.
  if (chunk == 0) chunk = text.size() ? text.size() : 1;
  // Stops at the first refused piece; the last piece is shorter when the size is not a multiple of
  // chunk, so 20 bytes in chunks of 7 go as 7, 7, 6.
  for (std::size_t at = 0; at < text.size() && fed.ok; at += chunk)
    fed.ok = reader.feed(bytes + at, std::min(chunk, text.size() - at));
  return fed;
}

TEST(FrameMessageReaderTest, ReadsTheFourFieldsAndTheBodyHoweverTheBytesAreCut) {
  std::string stream =
      message("JPEG-one", "Buffer-Width: 2\r\nBuffer-Height: 4\r\nBuffer-Orientation: 6\r\n") +
      message("second", "buffer-orientation: -3\r\nX-Other: 9\r\nBUFFER-HEIGHT: 20\r\nBuffer-Width: 10\r\n");
  // Pieces of 1 and 3 bytes split field names, values and bodies across calls.
  for (std::size_t chunk : {0u, 1u, 3u, 17u}) {
    SCOPED_TRACE(chunk);
    Fed fed = feed(stream, chunk);
    ASSERT_TRUE(fed.ok);
    ASSERT_EQ(fed.messages.size(), 2u);
    EXPECT_EQ(fed.messages[0].width, 2);
    EXPECT_EQ(fed.messages[0].height, 4);
    EXPECT_EQ(fed.messages[0].orientation, 6);
    EXPECT_EQ(std::string(fed.messages[0].body.begin(), fed.messages[0].body.end()), "JPEG-one");
    EXPECT_EQ(fed.messages[1].width, 10);
    EXPECT_EQ(fed.messages[1].height, 20);
    EXPECT_EQ(fed.messages[1].orientation, -3);
    EXPECT_EQ(std::string(fed.messages[1].body.begin(), fed.messages[1].body.end()), "second");
  }
}

TEST(FrameMessageReaderTest, FieldsThatAreNoNumbersAreLeftEmpty) {
  // 1e3 is not an integer, a negative height is refused, and 99999999999 does not fit the 32-bit
  // field, so each field is empty while the message still arrives.
  Fed fed = feed(message("x", "Buffer-Width: 1e3\r\nBuffer-Height: -4\r\n"
                              "Buffer-Orientation: 99999999999\r\n"));
  ASSERT_TRUE(fed.ok);
  ASSERT_EQ(fed.messages.size(), 1u);
  EXPECT_FALSE(fed.messages[0].width);
  EXPECT_FALSE(fed.messages[0].height);
  EXPECT_FALSE(fed.messages[0].orientation);
}

TEST(FrameMessageReaderTest, RefusesStreamsThatAreNoFrameMessages) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each stream must be refused whether fed at once or in 7-byte pieces, and no message may have
  // been delivered before the refusal.
  std::vector<Case> cases = {
      {"not http", "GARBAGE\r\n\r\n"},
      {"request", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"no content length", "HTTP/1.1 200 OK\r\nBuffer-Width: 2\r\n\r\nbody"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n"},
      {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n"},
      {"header too large",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\nx"},
      {"many small fields", [] {
         std::string text = "HTTP/1.1 200 OK\r\n";
         // 3000 short lines with no closing blank line: no single line is large, so only a limit
         // on field count or total header size can refuse it.
         for (int i = 0; i < 3000; ++i) text += "A: b\r\n";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {0u, 7u}) {
      Fed fed = feed(c.text, chunk);
      EXPECT_FALSE(fed.ok);
      EXPECT_TRUE(fed.messages.empty());
    }
  }
  // The largest allowed body still parses (and is held only once announced).
  std::string big(FrameMessageReader::maxBodyBytes, 'j');
  // Sent in 64 KiB pieces, so the largest allowed body is gathered across many feed calls.
  Fed fed = feed(message(big, "Buffer-Width: 2\r\nBuffer-Height: 2\r\n"), 1 << 16);
  EXPECT_TRUE(fed.ok);
  EXPECT_EQ(fed.messages.size(), 1u);
}

TEST(FrameMessageReaderTest, OrientationBecomesRotation) {
  struct Case {
    std::int32_t orientation;
    int rotation;
  };
  // Only 3, 6 and 8 give a rotation (180, 270, 90); 1, 2, 4, 5, 7, zero, negatives and 9 all give
  // 0.
  for (Case c : {Case{1, 0}, Case{2, 0}, Case{3, 180}, Case{4, 0}, Case{5, 0}, Case{6, 270},
                 Case{7, 0}, Case{8, 90}, Case{0, 0}, Case{-6, 0}, Case{9, 0}})
    EXPECT_EQ(rotationForOrientation(c.orientation), c.rotation) << c.orientation;
}

}  // namespace
}  // namespace kestrel::rtc
