/*
 * Tests ScreenCapturer, which listens on a Unix socket file, reads frame messages from a connected
 * client, decodes each JPEG body and delivers it to a VideoTrack. Helpers connect a raw client,
 * send until done, build JPEG bodies and frame messages, and list the process's open descriptors.
 * The fixture gives each test a fresh directory, a socket path in it and a track. The tests cover
 * the socket file's mode, replacing a stale file, close-on-exec descriptors, refusing other files,
 * delivery with size and rotation, ending on hostile input, stop and destruction, and two
 * capturers on one path.
 */
#include "platform/rtc/ScreenCapturer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/coreimage/Context.h"
#include "tests/broadcast-streaming/TestSupport.h"

namespace kestrel::rtc {
namespace {

using kestrel::testing::TempDir;
using kestrel::testing::waitFor;

// Returns a connected descriptor, which the caller closes, or -1 when nobody accepts at the path.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address{} zeroed sun_path first, so the copied path ends with a terminator.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE, so the
    // hostile cases survive the capturer hanging up.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    // Gives up on error or a zero return; the tests then judge the effect on the track, not how
    // much was sent.
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string jpegOf(std::size_t width, std::size_t height) {
  // A context made on the first call and reused for each JPEG the tests build.
  static auto context = coreimage::Context::create();
  auto pixels = kestrel::testing::screenFrame(coremedia::PixelFormat::bgra, width, height);
  auto jpeg = context->jpegRepresentation(coreimage::Image(pixels), coreimage::ColorSpace::deviceRGB, 0.8);
  return std::string(jpeg->begin(), jpeg->end());
}

std::string frameMessage(const std::string& jpeg, std::int64_t width, std::int64_t height,
                         int orientation) {
  // The layout the capturer parses: status line, Content-Length, the three Buffer fields, a blank
  // line, then the JPEG bytes.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(jpeg.size()) +
         "\r\nBuffer-Width: " + std::to_string(width) + "\r\nBuffer-Height: " +
         std::to_string(height) + "\r\nBuffer-Orientation: " + std::to_string(orientation) +
         "\r\n\r\n" + jpeg;
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat, so a socket file or a dangling link counts without being followed.
  return ::lstat(path.c_str(), &info) == 0;
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  // Each entry name under /proc/self/fd is a descriptor number of this process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

class ScreenCapturerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members initialise in declaration order, so dir exists before path is built from it.
  std::string path = dir.path() + "/rtc_SSFD";
  std::shared_ptr<VideoTrack> track = VideoTrack::create("screen");
};

TEST_F(ScreenCapturerTest, ListensOnAnOwnerOnlySocketFileReplacingAStaleOne) {
  // A stale socket file from an earlier run: nobody listens there.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Binding creates the socket file; closing without unlinking leaves it behind with nobody
  // listening.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  auto capturer = ScreenCapturer::listen(path, track);
  ASSERT_TRUE(capturer);
  EXPECT_TRUE(capturer->isListening());
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the owner may read and write the socket file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int client = connectTo(path);
  EXPECT_GE(client, 0);
  ::close(client);
}

TEST_F(ScreenCapturerTest, EveryDescriptorItOpensIsCloseOnExec) {
  // A process the app starts meanwhile (the extension) must hold neither end of the app's side.
  const auto before = openDescriptors();
  auto capturer = ScreenCapturer::listen(path, track);
  ASSERT_TRUE(capturer);
  int client = connectTo(path);
  ASSERT_GE(client, 0);
  // Waits until the capturer has accepted, so the connection's descriptor exists when the list is
  // taken.
  ASSERT_TRUE(waitFor([&] { return capturer->hasConnection(); }));
  int opened = 0;
  for (int fd : openDescriptors()) {
    // Descriptors from before, and the test's own client end, are not the capturer's.
    if (before.count(fd) || fd == client) continue;
    ++opened;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_GE(opened, 2);  // at least the listener and the connection
  ::close(client);
}

TEST_F(ScreenCapturerTest, LeavesAnyOtherFileAlone) {
  // A regular file at the path must make listen fail and must survive it.
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(ScreenCapturer::listen(path, track));
  EXPECT_TRUE(exists(path));
  // A 120-character name makes the path longer than sun_path can hold, so listen gives nothing.
  EXPECT_FALSE(ScreenCapturer::listen(dir.path() + "/" + std::string(120, 'x'), track));
}

TEST_F(ScreenCapturerTest, DeliversFramesWithSizeAndRotationAndEndsWithTheConnection) {
  auto capturer = ScreenCapturer::listen(path, track);
  ASSERT_TRUE(capturer);
  std::mutex mutex;
  std::vector<VideoFrame> frames;
  std::vector<std::string> labels;
  track->setFrameCallback([&](const VideoFrame& frame) {
    std::lock_guard lock(mutex);
    frames.push_back(frame);
  });
  std::atomic<int> endings{0};
  track->setEndedCallback([&] { ++endings; });

  int client = connectTo(path);
  ASSERT_GE(client, 0);
  // The third message claims 6x6 for a 4x4 JPEG, so that frame is dropped and the other four
  // arrive in order.
  std::string stream = frameMessage(jpegOf(8, 6), 8, 6, 3) + frameMessage(jpegOf(6, 8), 6, 8, 6) +
                       frameMessage(jpegOf(4, 4), 6, 6, 8) +  // JPEG does not fit: dropped
                       frameMessage(jpegOf(4, 2), 4, 2, 8) + frameMessage(jpegOf(2, 2), 2, 2, 7);
  sendAll(client, stream);
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() == 4; }));
  EXPECT_EQ(track->framesDropped(), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 4u);
    struct Expected {
      std::size_t width, height;
      int rotation;
    };
    // Rotations follow rotationForOrientation: 3 gives 180, 6 gives 270, 8 gives 90 and 7 gives 0.
    Expected expected[] = {{8, 6, 180}, {6, 8, 270}, {4, 2, 90}, {2, 2, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(frames[i].buffer->width(), expected[i].width);
      EXPECT_EQ(frames[i].buffer->height(), expected[i].height);
      EXPECT_EQ(frames[i].buffer->format(), coremedia::PixelFormat::bgra);
      EXPECT_EQ(frames[i].rotation, expected[i].rotation);
      if (i > 0) {
        EXPECT_GE(frames[i].timestampNs, frames[i - 1].timestampNs);
      }
    }
  }
  const std::string lastJpeg = jpegOf(2, 2);
  // The track keeps the bytes of the last accepted JPEG unchanged.
  EXPECT_EQ(track->lastFrameJpeg(), std::vector<std::uint8_t>(lastJpeg.begin(), lastJpeg.end()));
  EXPECT_FALSE(track->isEnded());

  ::close(client);
  // Closing the client ends the track, stops listening and removes the socket file, after which
  // connecting fails.
  ASSERT_TRUE(waitFor([&] { return track->isEnded(); }));
  EXPECT_TRUE(waitFor([&] { return !capturer->isListening(); }));
  EXPECT_FALSE(exists(path));
  EXPECT_LT(connectTo(path), 0);
  capturer.reset();
  // The ended callback ran exactly once, across the closed connection and the reset.
  EXPECT_EQ(endings, 1);
}

TEST_F(ScreenCapturerTest, HostileBytesEndTheConnectionCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // No frame arrives in any case: bytes that form no message, a header with no end, a body above
  // the limit, and a real JPEG claiming 100000x100000, then junk.
  std::vector<Case> cases = {
      {"garbage", std::string(5000, '\x01')},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a')},
      {"huge body announced", "HTTP/1.1 200 OK\r\nContent-Length: 9999999999\r\n\r\n"},
      {"absurd size", frameMessage(jpegOf(2, 2), 100000, 100000, 1) + std::string("junk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caseTrack = VideoTrack::create(c.name);
    // A new capturer per case on the same path, after the previous one has removed its file.
    auto capturer = ScreenCapturer::listen(path, caseTrack);
    ASSERT_TRUE(capturer);
    int client = connectTo(path);
    ASSERT_GE(client, 0);
    sendAll(client, c.bytes);
    EXPECT_TRUE(waitFor([&] { return caseTrack->isEnded(); }));
    EXPECT_EQ(caseTrack->framesReceived(), 0u);
    char byte;
    // recv returning 0 means the capturer closed its end of the connection.
    EXPECT_TRUE(waitFor([&] { return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0; }));
    ::close(client);
    EXPECT_FALSE(exists(path));
  }
}

TEST_F(ScreenCapturerTest, StopAndDestructionEndTheTrackAndJoin) {
  auto capturer = ScreenCapturer::listen(path, track);
  ASSERT_TRUE(capturer);
  int client = connectTo(path);
  ASSERT_TRUE(waitFor([&] { return capturer->hasConnection(); }));
  // Announces 100 body bytes but sends 7, so the reader is mid-body when stop runs.
  sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  capturer->stop();
  // Checked right after stop with no waiting, so stop has already ended the track, closed the
  // listener and removed the file.
  EXPECT_TRUE(track->isEnded());
  EXPECT_FALSE(capturer->isListening());
  EXPECT_FALSE(exists(path));
  capturer.reset();
  ::close(client);

  // Destroyed while only listening.
  auto second = VideoTrack::create("second");
  auto listening = ScreenCapturer::listen(path, second);
  ASSERT_TRUE(listening);
  // Destruction alone, with no client ever connected, ends the track and removes the file.
  listening.reset();
  EXPECT_TRUE(second->isEnded());
  EXPECT_FALSE(exists(path));
}

TEST_F(ScreenCapturerTest, AnOlderCapturerDoesNotRemoveTheNewerOnesSocket) {
  auto older = ScreenCapturer::listen(path, track);
  auto newerTrack = VideoTrack::create("newer");
  auto newer = ScreenCapturer::listen(path, newerTrack);
  ASSERT_TRUE(older && newer);
  // The newer capturer replaced the older one's file, so destroying the older must leave the
  // newer's file and listener working.
  older.reset();
  EXPECT_TRUE(exists(path));
  int client = connectTo(path);
  EXPECT_GE(client, 0);
  EXPECT_TRUE(waitFor([&] { return newer->hasConnection(); }));
  ::close(client);
}

}  // namespace
}  // namespace kestrel::rtc
