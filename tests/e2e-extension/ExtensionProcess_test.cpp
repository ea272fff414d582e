#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/replaykit/BroadcastService.h"
#include "platform/replaykit/SyntheticScreen.h"
#include "platform/rtc/ScreenCapturer.h"
#include "platform/rtc/VideoTrack.h"
#include "tests/e2e-extension/DeviceFixture.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string started = std::string("group.com.kestrel.app") + ".broadcast.started";
const std::string stopped = std::string("group.com.kestrel.app") + ".broadcast.stopped";

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ExtensionProcess : public DeviceFixture {};

TEST_F(ExtensionProcess, AnnouncesStreamsPacedFramesAndEndsWhenTheAppCloses) {
  // The number of every frame that arrives, read from the digits the synthetic screen draws.
  std::mutex numbersMutex;
  std::vector<std::optional<std::int64_t>> numbers;
  auto track = rtc::VideoTrack::create("screen");
  track->setFrameCallback([&](const rtc::VideoFrame& frame) {
    auto number = replaykit::SyntheticScreen::readFrameNumber(*frame.buffer, 1170);
    std::lock_guard lock(numbersMutex);
    numbers.push_back(number);
  });
  auto capturer = rtc::ScreenCapturer::listen(socketPath(), track);
  ASSERT_TRUE(capturer);
  auto ext = startExtension({});  // default: 1170 x 2532 NV12 at 60 fps
  ASSERT_TRUE(ext && ext->pid > 0);
  EXPECT_TRUE(waitSeen(started));
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() >= 2; })) << ext->stderrText;

  // Frames flow on: some 40 in two seconds on a quiet machine, whose spacing is checked below;
  // at least 4 however slowly a busy machine or a sanitizer lets them come.
  const auto first = track->framesReceived();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(waitFor([&] { return track->framesReceived() >= first + 4; }))
      << track->framesReceived() - first << " frames after the first " << first;
  auto last = track->lastFrame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->buffer->width(), 584u);  // 1170 / 2 = 585, made even
  EXPECT_EQ(last->buffer->height(), 1266u);
  EXPECT_EQ(last->rotation, 0);  // orientation 1

  capturer->stop();
  auto status = ext->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(ext->stderrText, "Bodycam stopped.\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen(), std::vector<std::string>{started});  // ending itself posts nothing

  // The capturer has stopped: every frame it will deliver is in.
  const auto received = [&] {
    std::lock_guard lock(numbersMutex);
    return numbers;
  }();
  std::string sequence;
  for (const auto& n : received) sequence += (n ? std::to_string(*n) : "?") + " ";
  // At most one frame per 50 ms of presentation time: each frame taken is at least 3 frames of
  // the 60 fps screen after the one before, however late the frames arrive.
  ASSERT_GE(received.size(), 2u);
  std::size_t tooClose = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_TRUE(received[i]) << "no frame number readable in received frame " << i
                             << "; frame numbers received: " << sequence;
    if (i > 0 && *received[i] - *received[i - 1] < 3) ++tooClose;
  }
  EXPECT_EQ(tooClose, 0u)
      << "frames taken less than 50 ms of screen time apart; frame numbers received: " << sequence;
}

TEST_F(ExtensionProcess, EndsInSpanishUnderASpanishLanguageList) {
  auto track = rtc::VideoTrack::create("screen");
  auto capturer = rtc::ScreenCapturer::listen(socketPath(), track);
  ASSERT_TRUE(capturer);
  auto ext = startExtension({"--width", "390", "--height", "844", "--format", "bgra", "--fps", "30"},
                            {"KESTREL_LANGUAGES=es-MX,en-US"});
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() >= 1; })) << ext->stderrText;
  EXPECT_EQ(track->lastFrame()->buffer->width(), 194u);
  capturer->stop();
  auto status = ext->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(ext->stderrText, "Bodycam detenida.\n");
}

TEST_F(ExtensionProcess, HelpPrintsTheUsageOnStdoutAndExitsZero) {
  const std::vector<std::vector<std::string>> asks = {{"--help"}, {"-h"}, {"--fps", "5", "--help"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1) + " arguments");
    auto ext = startExtension(args);
    EXPECT_EQ(ext->readLine().rfind("usage: KestrelBroadcast ", 0), 0u);
    auto status = ext->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(ext->stderrText, "");
  }
}

// Bad options end the process with status 64, a line that says which option and why, and the
// usage line. An unknown flag is named as unknown whether or not a value follows it.
TEST_F(ExtensionProcess, BadOptionsExit64NamingTheOptionAndWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--fps", "30", "--bogus"}, "unknown option --bogus"},
      {{"--fps"}, "missing value for --fps"},
      {{"--fps", "0"}, "bad value for --fps: 0"},
      {{"--format", "yuv"}, "bad value for --format: yuv"},
  };
  for (const Case& c : cases) {
    std::string asked;
    for (const auto& a : c.args) asked += " " + a;
    SCOPED_TRACE("KestrelBroadcast" + asked);
    auto ext = startExtension(c.args);
    auto status = ext->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 64);
    const std::string first = "KestrelBroadcast: " + c.line + "\n";
    EXPECT_EQ(ext->stderrText.substr(0, first.size()), first);
    EXPECT_EQ(ext->stderrText.find("usage: KestrelBroadcast ", first.size()), first.size());
  }
}

TEST_F(ExtensionProcess, SigtermIsTheUserStoppingIt) {
  auto track = rtc::VideoTrack::create("screen");
  auto capturer = rtc::ScreenCapturer::listen(socketPath(), track);
  ASSERT_TRUE(capturer);
  auto ext = startExtension({"--width", "390", "--height", "844"});
  ASSERT_TRUE(waitFor([&] { return track->framesReceived() >= 1; })) << ext->stderrText;
  ::kill(ext->pid, SIGTERM);
  auto status = ext->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(ext->stderrText, "");
  EXPECT_TRUE(waitSeen(stopped));
  EXPECT_TRUE(waitFor([&] { return track->isEnded(); }));  // the socket was closed
}

TEST_F(ExtensionProcess, SecondsOptionEndsLikeTheUserWhileStillConnecting) {
  auto ext = startExtension({"--seconds", "0.5"});
  auto status = ext->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(waitSeen(started));
  EXPECT_TRUE(waitSeen(stopped));
}

TEST_F(ExtensionProcess, WithoutAnAppGroupItEndsAtOnceWithUnavailable) {
  struct Case {
    const char* what;
    std::optional<foundation::Value> value;
  };
  const Case cases[] = {{"missing", std::nullopt},
                        {"number", foundation::Value(7)},
                        {"Boolean", foundation::Value(true)}};
  for (const auto& c : cases) {
    const auto t0 = Steady::now();
    auto ext = startExtension({}, {"KESTREL_MAIN_BUNDLE=" + bundleWith(c.value, true)});
    auto status = ext->wait(20s);
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(*status, 3) << c.what;
    EXPECT_LT(Steady::now() - t0, 10s) << c.what;
    EXPECT_EQ(ext->stderrText, "Screen sharing isn't available in this build of Kestrel.\n");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(seen().empty());  // no group: nothing posted
}

TEST_F(ExtensionProcess, AGroupWithoutAContainerStillAnnounces) {
  auto ext = startExtension({}, {"KESTREL_MAIN_BUNDLE=" + bundleWith(foundation::Value(group), false)});
  auto status = ext->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(waitSeen(started));

  // An empty identifier is present: its notifications are named from the empty text.
  observe(".broadcast.started");
  auto empty = startExtension({"--seconds", "5"},
                              {"KESTREL_MAIN_BUNDLE=" + bundleWith(foundation::Value(""), true),
                               "KESTREL_LANGUAGES="});
  status = empty->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);  // no container for an empty identifier
  EXPECT_EQ(empty->stderrText,
            "Compartir pantalla no est\xC3\xA1 disponible en esta versi\xC3\xB3n de Kestrel.\n");
  EXPECT_TRUE(waitSeen(".broadcast.started"));
}

TEST_F(ExtensionProcess, KillingTheListenerMidFrameEndsWithStopped) {
  auto listener = spawn(FRAME_LISTENER_EXE, {socketPath()}, {});
  ASSERT_EQ(listener->readLine(), "listening");
  auto ext = startExtension({});
  ASSERT_EQ(listener->readLine(), "mid") << ext->stderrText;
  ::kill(listener->pid, SIGKILL);
  EXPECT_TRUE(listener->wait(10s));
  auto status = ext->wait(30s);
  ASSERT_TRUE(status) << "the extension hung";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(ext->stderrText, "Bodycam stopped.\n");
}

TEST_F(ExtensionProcess, AStopAtAnyMomentFromTheServiceIsACleanStop) {
  // The app's bundle as built, with the extension in its plug-ins folder.
  const std::filesystem::path appex = std::filesystem::path(KESTREL_BROADCAST_EXE).parent_path();
  auto bundle = foundation::Bundle::atPath(appex);
  ASSERT_TRUE(bundle && bundle->bundleIdentifier());
  const std::string id = *bundle->bundleIdentifier();
  replaykit::BroadcastService service([&] { return std::optional(appex.parent_path()); });
  foundation::LogCapture log;
  // The stop comes as soon as the service has started the process, while it is still being
  // loaded: it must wait for the host, which stops as the user's stop always does.
  constexpr int runs = 40;
  for (int i = 0; i < runs; ++i) {
    ASSERT_TRUE(service.startBroadcast(id));
    ASSERT_TRUE(service.stopBroadcast());
    ASSERT_EQ(service.waitUntilFinished(20s), 0) << "run " << i;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});  // every one began its broadcast
  std::vector<std::string> expected;
  for (int i = 0; i < runs; ++i) {
    expected.push_back(started);
    expected.push_back(stopped);
  }
  EXPECT_TRUE(waitFor([&] { return seen().size() >= expected.size(); }));
  EXPECT_EQ(seen(), expected);
}

TEST_F(ExtensionProcess, TheServiceSaysWhenTheExtensionEndsBeforeItsBroadcastStarted) {
  const std::filesystem::path appex = std::filesystem::path(KESTREL_BROADCAST_EXE).parent_path();
  const auto id = foundation::Bundle::atPath(appex)->bundleIdentifier();
  ASSERT_TRUE(id);
  replaykit::BroadcastService service([&] { return std::optional(appex.parent_path()); });
  struct Case {
    const char* what;
    std::optional<foundation::Value> appGroup;
    std::vector<std::string> lines;
  };
  // Both end at once with status 3 and their reason; only one announced its broadcast first.
  const Case cases[] = {
      {"no app group",
       std::nullopt,
       {"BroadcastService: KestrelBroadcast exited with status 3 before the broadcast started"}},
      {"an app group without its container", foundation::Value(group), {}},
  };
  for (const auto& c : cases) {
    foundation::LogCapture log;
    ::setenv("KESTREL_MAIN_BUNDLE", bundleWith(c.appGroup, false).c_str(), 1);
    const bool began = service.startBroadcast(*id);
    ::unsetenv("KESTREL_MAIN_BUNDLE");
    ASSERT_TRUE(began) << c.what;
    EXPECT_EQ(service.waitUntilFinished(20s), 3) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
  }
}

}  // namespace
}  // namespace kestrel::testing
