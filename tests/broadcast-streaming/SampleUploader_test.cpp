#include "broadcast-extension/SampleUploader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "broadcast-extension/FrameGeometry.h"
#include "platform/rtc/FrameMessageReader.h"
#include "platform/rtc/JpegDecoder.h"
#include "tests/broadcast-streaming/TestSupport.h"

namespace kestrel {
namespace {

using coremedia::PixelFormat;
using testing::screenFrame;
using testing::videoSample;

// Only create() makes an uploader (its callbacks hold it weakly): code outside the class can
// neither make the token nor pass one as "{}".
template <class Channel>
concept uploaderMadeOutsideCreate = requires(Channel channel) { SampleUploader({}, channel); };
static_assert(!std::is_default_constructible_v<SampleUploader::Token>);
static_assert(!uploaderMadeOutsideCreate<std::shared_ptr<UploadChannel>>);

// A channel whose "socket thread" is the test: tasks wait until runTasks(), and each write takes
// what the script says (all by default).
class FakeChannel : public UploadChannel {
 public:
  static constexpr std::int64_t acceptAll = -1;

  std::deque<std::function<void()>> tasks;
  std::deque<std::int64_t> script;  // per write: bytes to take (acceptAll, 0, or a count)
  std::vector<std::int64_t> writes;  // bytes taken by each write that took any
  std::vector<std::uint8_t> written;
  bool space = true;
  bool running = true;  // false: the socket thread has ended, tasks are dropped

  void enqueue(std::function<void()> task) override {
    if (running) tasks.push_back(std::move(task));
  }
  bool hasSpaceAvailable() override { return space; }
  std::int64_t write(const std::uint8_t* buffer, std::int64_t maxLength) override {
    std::int64_t take = maxLength;
    if (!script.empty()) {
      std::int64_t next = script.front();
      script.pop_front();
      if (next != acceptAll) take = std::min(next, maxLength);
    }
    if (take <= 0) return take;
    writes.push_back(take);
    written.insert(written.end(), buffer, buffer + take);
    return take;
  }

  void open() {
    if (onOpen) onOpen();
  }
  void spaceEvent() {
    if (onSpaceAvailable) onSpaceAvailable();
  }
  void runTasks() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

struct ParsedMessage {
  std::string head;
  rtc::FrameMessageFields fields;
};

// Splits the written bytes back into messages with the capturer's reader.
std::vector<ParsedMessage> parseAll(const std::vector<std::uint8_t>& bytes) {
  std::vector<ParsedMessage> messages;
  rtc::FrameMessageReader reader([&](rtc::FrameMessageFields&& fields) {
    messages.push_back({"", std::move(fields)});
  });
  EXPECT_TRUE(reader.feed(bytes.data(), bytes.size()));
  EXPECT_FALSE(reader.inMessage());
  return messages;
}

std::string headOf(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  return text.substr(0, text.find("\r\n\r\n") + 4);
}

class SampleUploaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<SampleUploader> uploader = SampleUploader::create(channel);

  // Sends one frame and writes it out in full; the message bytes.
  std::vector<std::uint8_t> sendAndWrite(const coremedia::SampleBuffer& sample) {
    std::size_t before = channel->written.size();
    EXPECT_TRUE(uploader->send(sample));
    channel->runTasks();
    return {channel->written.begin() + static_cast<std::ptrdiff_t>(before), channel->written.end()};
  }
};

TEST(FrameGeometryTest, HalvesToEvenSides) {
  struct Case {
    std::int64_t side;
    std::int64_t half;
  };
  for (Case c : {Case{4, 2}, Case{5, 2}, Case{7, 2}, Case{8, 4}, Case{9, 4}, Case{750, 374},
                 Case{1170, 584}, Case{2532, 1266}}) {
    auto size = halfEvenSize(c.side, c.side);
    ASSERT_TRUE(size) << c.side;
    EXPECT_EQ(size->width, c.half) << c.side;
  }
  EXPECT_FALSE(halfEvenSize(3, 100));
  EXPECT_FALSE(halfEvenSize(100, 3));
  EXPECT_FALSE(halfEvenSize(0, 0));
}

TEST_F(SampleUploaderTest, RefusesUntilTheConnectionHasOpened) {
  auto sample = videoSample(screenFrame(PixelFormat::nv12, 16, 16));
  EXPECT_FALSE(uploader->send(sample));
  EXPECT_TRUE(channel->tasks.empty());
  channel->open();
  EXPECT_TRUE(uploader->send(sample));
}

TEST_F(SampleUploaderTest, SendsHalfSizeJpegWithTheExactMessageLayout) {
  channel->open();
  struct Case {
    std::size_t width, height;
    std::int64_t expectedWidth, expectedHeight;
    PixelFormat format;
  };
  rtc::JpegDecoder decoder;
  for (Case c : {Case{4, 4, 2, 2, PixelFormat::nv12}, Case{7, 9, 2, 4, PixelFormat::nv12},
                 Case{750, 750, 374, 374, PixelFormat::nv12}, Case{4, 4, 2, 2, PixelFormat::bgra},
                 Case{7, 9, 2, 4, PixelFormat::bgra}, Case{750, 750, 374, 374, PixelFormat::bgra}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto bytes = sendAndWrite(videoSample(screenFrame(c.format, c.width, c.height)));
    auto messages = parseAll(bytes);
    ASSERT_EQ(messages.size(), 1u);
    const auto& fields = messages[0].fields;
    EXPECT_EQ(headOf(bytes), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(fields.body.size()) + "\r\nBuffer-Width: " +
                                 std::to_string(c.expectedWidth) + "\r\nBuffer-Height: " +
                                 std::to_string(c.expectedHeight) +
                                 "\r\nBuffer-Orientation: 1\r\n\r\n");
    EXPECT_EQ(bytes.size(), headOf(bytes).size() + fields.body.size());  // nothing after the body
    auto size = decoder.size(fields.body.data(), fields.body.size());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.expectedWidth);
    EXPECT_EQ(size->height, c.expectedHeight);
  }
}

// The luminance quantisation table (table 0) of a baseline JPEG, as the file stores it; empty
// when the file has none before its scan.
std::vector<int> luminanceTable(const std::vector<std::uint8_t>& jpeg) {
  std::size_t at = 2;  // past the start-of-image marker
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const std::size_t end = at + 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    if (jpeg[at + 1] == 0xDB) {  // one or more tables: id byte, then 64 one-byte entries
      for (std::size_t table = at + 4; table + 65 <= end && table + 65 <= jpeg.size(); table += 65)
        if (jpeg[table] == 0x00) return {jpeg.begin() + static_cast<std::ptrdiff_t>(table) + 1,
                                         jpeg.begin() + static_cast<std::ptrdiff_t>(table) + 65};
    }
    at = end;
  }
  return {};
}

TEST_F(SampleUploaderTest, EncodesAtQualityEighty) {
  channel->open();
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::bgra}) {
    SCOPED_TRACE(format == PixelFormat::nv12 ? "nv12" : "bgra");
    auto messages = parseAll(sendAndWrite(videoSample(screenFrame(format, 64, 64))));
    ASSERT_EQ(messages.size(), 1u);
    auto table = luminanceTable(messages[0].fields.body);
    ASSERT_EQ(table.size(), 64u);
    // The standard luminance table scaled for quality 80 begins 16 * 0.4 and 11 * 0.4.
    EXPECT_EQ(table[0], 6);
    EXPECT_EQ(table[1], 4);
  }
}

TEST_F(SampleUploaderTest, RefusesUnusableFramesAndGivesTheSlotBack) {
  channel->open();
  EXPECT_FALSE(uploader->send(videoSample(screenFrame(PixelFormat::nv12, 3, 100))));
  EXPECT_FALSE(uploader->send(videoSample(screenFrame(PixelFormat::nv12, 100, 3))));
  EXPECT_FALSE(uploader->send(videoSample(nullptr)));  // no pixel buffer
  EXPECT_TRUE(channel->tasks.empty());
  EXPECT_TRUE(uploader->send(videoSample(screenFrame(PixelFormat::nv12, 4, 100))));
}

TEST_F(SampleUploaderTest, OrientationComesFromANumberAttachmentOnly) {
  channel->open();
  struct Case {
    const char* name;
    std::optional<foundation::Value> attachment;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, "1"},
      {"text", foundation::Value("6"), "1"},
      {"boolean", foundation::Value(true), "1"},
      {"six", foundation::Value(6), "6"},
      {"eight as real", foundation::Value(8.0), "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = videoSample(screenFrame(PixelFormat::nv12, 8, 8));
    if (c.attachment) sample.setAttachment(coremedia::videoOrientationKey, *c.attachment);
    auto head = headOf(sendAndWrite(sample));
    EXPECT_NE(head.find("\r\nBuffer-Orientation: " + c.expected + "\r\n\r\n"), std::string::npos)
        << head;
  }
}

// A BGRA frame of noise: JPEG compresses it badly, so its size follows its area.
std::shared_ptr<coremedia::PixelBuffer> noiseFrame(std::size_t side) {
  auto noisy = coremedia::PixelBuffer::create(PixelFormat::bgra, side, side);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < noisy->bytesPerRow(0) * side; ++i) {
    state = state * 1664525u + 1013904223u;
    noisy->planeData(0)[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return noisy;
}

TEST_F(SampleUploaderTest, AMessageOfTwoAndAHalfChunksGoesOutAs65536_65536_AndTheRest) {
  channel->open();
  // Grow the frame until its message is about 2.5 x 65536 bytes (between 2 and 3 chunks).
  std::vector<std::uint8_t> bytes;
  for (std::size_t side = 200; side < 2000; side += 16) {
    channel->writes.clear();
    bytes = sendAndWrite(videoSample(noiseFrame(side)));
    if (bytes.size() > 150000) break;
  }
  ASSERT_GT(bytes.size(), 2u * 65536u);
  ASSERT_LT(bytes.size(), 3u * 65536u);
  const auto rest = static_cast<std::int64_t>(bytes.size()) - 2 * 65536;
  EXPECT_EQ(channel->writes, (std::vector<std::int64_t>{65536, 65536, rest}));
  EXPECT_EQ(parseAll(bytes).size(), 1u);
}

TEST_F(SampleUploaderTest, ShortAndZeroWritesResumeAtTheSameOffset) {
  channel->open();
  auto reference = std::make_shared<FakeChannel>();
  auto referenceUploader = SampleUploader::create(reference);
  reference->open();
  auto sample = videoSample(screenFrame(PixelFormat::bgra, 300, 300, 7));
  ASSERT_TRUE(referenceUploader->send(sample));
  reference->runTasks();
  const auto expected = reference->written;
  ASSERT_GT(expected.size(), 1000u);

  // 100 bytes, then 0: the flow stops and waits for the next space event.
  channel->script = {100, 0};
  ASSERT_TRUE(uploader->send(sample));
  channel->runTasks();
  EXPECT_EQ(channel->written.size(), 100u);
  EXPECT_FALSE(uploader->send(sample));  // still in flight
  // A negative result also stops it; then space events carry on to the end.
  channel->script = {-5};
  channel->spaceEvent();
  EXPECT_EQ(channel->written.size(), 100u);
  channel->script = {1, 0};
  channel->spaceEvent();
  EXPECT_EQ(channel->written.size(), 101u);
  channel->spaceEvent();
  EXPECT_EQ(channel->written, expected);  // nothing written twice or skipped

  // The first frame after the last byte is taken.
  EXPECT_TRUE(uploader->send(sample));
}

TEST_F(SampleUploaderTest, NoSpaceWaitsForTheSpaceEvent) {
  channel->open();
  channel->space = false;
  auto sample = videoSample(screenFrame(PixelFormat::nv12, 64, 64));
  ASSERT_TRUE(uploader->send(sample));
  channel->runTasks();
  EXPECT_TRUE(channel->written.empty());
  EXPECT_FALSE(uploader->send(sample));
  channel->space = true;
  channel->spaceEvent();
  EXPECT_FALSE(channel->written.empty());
  EXPECT_TRUE(uploader->send(sample));
}

TEST_F(SampleUploaderTest, OneFrameInFlightUntilTheLastByte) {
  channel->open();
  auto sample = videoSample(screenFrame(PixelFormat::nv12, 64, 64));
  ASSERT_TRUE(uploader->send(sample));
  EXPECT_FALSE(uploader->send(sample));  // queued
  channel->script = {10, 0};
  channel->runTasks();
  EXPECT_FALSE(uploader->send(sample));  // writing
  channel->spaceEvent();
  EXPECT_TRUE(uploader->send(sample));  // written in full: the next one is taken
  EXPECT_EQ(channel->tasks.size(), 1u);
}

TEST_F(SampleUploaderTest, UploaderDestroyedWhileItsWriteStepWaitsWritesNothing) {
  channel->open();
  ASSERT_TRUE(uploader->send(videoSample(screenFrame(PixelFormat::nv12, 64, 64))));
  uploader.reset();
  channel->runTasks();
  channel->spaceEvent();
  EXPECT_TRUE(channel->written.empty());
}

TEST_F(SampleUploaderTest, ConnectionShutMidMessageRefusesEveryLaterFrame) {
  channel->open();
  auto sample = videoSample(screenFrame(PixelFormat::nv12, 64, 64));
  ASSERT_TRUE(uploader->send(sample));
  channel->script = {10, 0};
  channel->runTasks();
  channel->running = false;  // shut: no more space events, tasks dropped
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(uploader->send(sample));
  EXPECT_EQ(channel->written.size(), 10u);
}

TEST_F(SampleUploaderTest, ConnectionShutWhileIdleTakesOneFrameNeverWrittenThenRefuses) {
  channel->open();
  channel->running = false;
  auto sample = videoSample(screenFrame(PixelFormat::nv12, 64, 64));
  EXPECT_TRUE(uploader->send(sample));
  EXPECT_FALSE(uploader->send(sample));
  EXPECT_TRUE(channel->written.empty());
}

}  // namespace
}  // namespace kestrel
