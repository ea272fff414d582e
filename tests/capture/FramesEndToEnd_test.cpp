// The extension's uploader over a real socket to the app's real capturer.
#include <gtest/gtest.h>

#include <mutex>

#include "broadcast-extension/SampleUploader.h"
#include "broadcast-extension/SocketConnection.h"
#include "platform/rtc/ScreenCapturer.h"
#include "tests/broadcast-streaming/TestSupport.h"

namespace kestrel {
namespace {

using kestrel::testing::screenFrame;
using kestrel::testing::TempDir;
using kestrel::testing::waitFor;

TEST(FramesEndToEndTest, EveryFrameArrivesDecodedWithItsSizeAndRotationInOrder) {
  TempDir dir;
  const std::string path = dir.path() + "/rtc_SSFD";
  auto track = rtc::VideoTrack::create("screen");
  std::mutex mutex;
  std::vector<rtc::VideoFrame> received;
  track->setFrameCallback([&](const rtc::VideoFrame& frame) {
    std::lock_guard lock(mutex);
    received.push_back(frame);
  });
  auto capturer = rtc::ScreenCapturer::listen(path, track);
  ASSERT_TRUE(capturer);

  auto connection = SocketConnection::connect(path);
  ASSERT_TRUE(connection);
  auto uploader = SampleUploader::create(connection);
  std::atomic<int> closes{0};
  connection->onClose = [&] { ++closes; };
  connection->open();

  struct Sent {
    std::size_t width, height;
    int orientation;
    int rotation;
    coremedia::PixelFormat format;
  };
  std::vector<Sent> sent;
  const int orientations[] = {1, 3, 6, 8, 2};
  const int rotations[] = {0, 180, 270, 90, 0};
  for (int i = 0; i < 20; ++i) {
    // Sizes that differ frame to frame, one of them several chunks long.
    std::size_t width = (i == 7) ? 1170 : 40 + 12 * static_cast<std::size_t>(i);
    std::size_t height = (i == 7) ? 2532 : 90 - 2 * static_cast<std::size_t>(i);
    auto format = i % 3 == 0 ? coremedia::PixelFormat::bgra : coremedia::PixelFormat::nv12;
    auto sample = kestrel::testing::videoSample(screenFrame(format, width, height, i), i);
    sample.setAttachment(coremedia::videoOrientationKey, orientations[i % 5]);
    // One frame in flight: offer it until the previous one is written and this one is taken.
    ASSERT_TRUE(waitFor([&] { return uploader->send(sample); })) << i;
    sent.push_back({(width / 2) & ~std::size_t{1}, (height / 2) & ~std::size_t{1},
                    orientations[i % 5], rotations[i % 5], format});
  }
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() == sent.size(); }));
  EXPECT_EQ(track->framesDropped(), 0u);
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(received[i].buffer->width(), sent[i].width);
      EXPECT_EQ(received[i].buffer->height(), sent[i].height);
      EXPECT_EQ(received[i].rotation, sent[i].rotation);
    }
  }

  // The broadcast ends: the extension closes; the app ends the track and stops listening.
  connection->close();
  ASSERT_TRUE(waitFor([&] { return track->isEnded(); }));
  EXPECT_FALSE(capturer->isListening());
  EXPECT_EQ(closes, 0);
}

TEST(FramesEndToEndTest, TheAppClosingCallsOnCloseAndLaterFramesAreRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/rtc_SSFD";
  auto track = rtc::VideoTrack::create("screen");
  auto capturer = rtc::ScreenCapturer::listen(path, track);
  auto connection = SocketConnection::connect(path);
  ASSERT_TRUE(connection);
  auto uploader = SampleUploader::create(connection);
  std::atomic<int> closes{0};
  connection->onClose = [&] { ++closes; };
  connection->open();
  auto sample = kestrel::testing::videoSample(screenFrame(coremedia::PixelFormat::nv12, 64, 64));
  ASSERT_TRUE(waitFor([&] { return uploader->send(sample); }));
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() == 1; }));
  capturer->stop();
  ASSERT_TRUE(waitFor([&] { return closes == 1; }));
  // At most one more frame is taken (never written); every one after is refused.
  int taken = 0;
  for (int i = 0; i < 5; ++i) taken += uploader->send(sample) ? 1 : 0;
  EXPECT_LE(taken, 1);
  EXPECT_EQ(track->framesReceived(), 1u);
}

}  // namespace
}  // namespace kestrel
