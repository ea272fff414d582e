// In this process acting as the app: "showPicker" starts the real KestrelBroadcast process
// through the picker's button, the module turns its notifications into events, and the media
// client's capturer receives its frames.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "modules/screen-broadcast/ios/ScreenBroadcastModule.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/replaykit/BroadcastService.h"
#include "platform/rtc/ScreenCapturer.h"
#include "platform/rtc/VideoTrack.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/Window.h"
#include "tests/screen-broadcast/TestBundles.h"
#include "tests/support/BuildFolders.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::Value;

// Polls every 10 ms until the condition holds or the limit passes. The final check means a
// condition that becomes true right at the deadline still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(ScreenBroadcastEndToEnd, ShowPickerStartsTheExtensionAndFramesAndEventsFollow) {
  fs::path builtApp = testing::buildFolder() / "Kestrel.app";
  fs::path appex = builtApp / "PlugIns" / "KestrelBroadcast.appex";
  // The test is skipped unless the extension's executable exists and can be run.
  if (::access((appex / "KestrelBroadcast").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no KestrelBroadcast extension laid out in " << builtApp;
  auto extension = foundation::Bundle::atPath(appex);
  ASSERT_TRUE(extension);
  // The app group identifier from the extension's Info dictionary serves two uses: it locates the
  // shared container and it forms the notification names.
  const Value* group = extension->objectForInfoDictionaryKey("RTCAppGroupIdentifier");
  ASSERT_TRUE(group && group->asText());
  auto extensionId = extension->bundleIdentifier();
  ASSERT_TRUE(extensionId);

  char tmpl[] = "/tmp/ksbeXXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path root = tmpl;
  ::setenv("KESTREL_DEVICE_ROOT", (root / "dev").c_str(), 1);

  // The app: the built one when its configuration names the extension, else one made here
  // around the built extension.
  fs::path app = builtApp;
  auto built = foundation::Bundle::atPath(builtApp);
  const Value* configured = built ? built->objectForInfoDictionaryKey("RTCScreenSharingExtension") : nullptr;
  if (!configured || !configured->asText() || *configured->asText() != *extensionId) {
    app = root / "Kestrel.app";
    fs::create_directories(app / "PlugIns");
    testing::writePlist(app / "Info.plist", {{"CFBundleIdentifier", "com.example.kestrel"},
                                             {"RTCAppGroupIdentifier", *group->asText()},
                                             {"RTCScreenSharingExtension", *extensionId}});
    testing::writePlist(app / "Entitlements.plist",
                        {{"com.apple.security.application-groups",
                          Value(Value::Array{Value(*group->asText())})}});
    fs::create_directory_symlink(fs::absolute(appex), app / "PlugIns" / "KestrelBroadcast.appex");
  }
  // The module reads its app group and extension identifier from the main bundle, so this must
  // happen before the registry creates the module.
  foundation::Bundle::setMainBundlePath(app);

  auto scene = uikit::WindowScene::create();
  uikit::Application::shared().connectScene(scene);
  auto window = uikit::Window::create(scene);
  // showPicker places its picker in the key window of a connected window scene.
  window->makeKeyWindow();

  auto registry = std::make_unique<host::ModuleRegistry>(
      host::ModuleList{host::moduleProvider<ScreenBroadcastModule>("ScreenBroadcastModule")});
  ASSERT_EQ(registry->constant("ScreenBroadcast", "isSupported").value, Value(true));

  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string name) {
    // Listeners may be called on another thread, so every access to `events` goes through `mutex`.
    // `received` returns a copy taken under that lock.
    return [&, name](const Value::Dictionary& body) {
      std::lock_guard lock(mutex);
      events.push_back(body.empty() ? name : name + " with payload");
    };
  };
  auto received = [&] {
    std::lock_guard lock(mutex);
    return events;
  };
  registry->addListener("ScreenBroadcast", "onBroadcastStarted", record("onBroadcastStarted"));
  registry->addListener("ScreenBroadcast", "onBroadcastStopped", record("onBroadcastStopped"));

  // The media client's capturer listens in the app group's container before the broadcast.
  auto container = foundation::containerForSecurityApplicationGroup(*group->asText());
  ASSERT_TRUE(container);
  auto track = rtc::VideoTrack::create("screen");
  auto capturer = rtc::ScreenCapturer::listen((*container / "rtc_SSFD").string(), track);
  ASSERT_TRUE(capturer);

  std::optional<host::JsResult> shown;
  registry->callAsync("ScreenBroadcast", "showPicker", {},
                      [&](host::JsResult r) { shown = std::move(r); });
  // The reply to callAsync is delivered through the main queue, which this pumps for up to 10 s.
  ASSERT_TRUE(dispatch::mainQueue().runUntil([&] { return shown.has_value(); }, 10s));
  EXPECT_EQ(shown->value, Value(true));
  auto& service = replaykit::BroadcastService::shared();
  EXPECT_TRUE(service.isBroadcasting());

  EXPECT_TRUE(eventually([&] { return !received().empty(); }));
  EXPECT_EQ(received(), std::vector<std::string>{"onBroadcastStarted"});
  EXPECT_TRUE(eventually([&] { return track->framesReceived() >= 3; }))
      << "frames: " << track->framesReceived();

  // The user stops the broadcast.
  EXPECT_TRUE(service.stopBroadcast());
  EXPECT_TRUE(eventually([&] { return received().size() >= 2; }));
  EXPECT_EQ(received(), (std::vector<std::string>{"onBroadcastStarted", "onBroadcastStopped"}));
  // Waits up to 30 s for the extension process to end, and expects 0.
  EXPECT_EQ(service.waitUntilFinished(30s), 0);

  // Teardown runs the module's destroy hook, which queues work on the main queue; the drain runs
  // that work before the capturer and application are reset.
  registry->teardown();
  dispatch::mainQueue().drain();
  capturer.reset();
  uikit::Application::shared().reset();
  // The main bundle override is cleared and the folder removed (errors ignored through `ec`), so
  // later tests start from the default state.
  foundation::Bundle::setMainBundlePath(std::nullopt);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kestrel
