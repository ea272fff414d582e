/*
 * Tests the app entry points, runApplicationMain over a config and UIApplicationMain over the main
 * bundle's Info.plist, by the order of the events they cause. Delegate objects are made by name
 * through registered factories, so they cannot reach the test; they write into the shared journal,
 * and the test compares it with an expected sequence. Each test queues work on the main queue
 * before running the entry, and that work ends the loop by terminating the application or stopping
 * the queue. SetUp clears the journal and counter, and TearDown resets the shared application so
 * that each test launches afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/ApplicationMain.h"
#include "platform/uikit/Scene.h"
#include "platform/uikit/Window.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::uikit {
namespace {

using foundation::Value;

// Events in the order they happened, written by delegates that the runtime makes by class name; it
// is cleared before every test and every Info.plist case.
std::vector<std::string> journal;
// Counts factory calls: 1 after a launch that goes through, 0 when setup is refused before any
// delegate is made.
int delegatesMade = 0;

class TestAppDelegate : public ApplicationDelegate {
 public:
  // The entry tells whether launch options came, whether it runs on the main thread, and whether a
  // scene is already connected; the expected "no-scene" shows that launching comes before the
  // scene connects.
  bool didFinishLaunching(Application& app, const LaunchOptions& options) override {
    journal.push_back(std::string("launch:") + (options ? "options" : "none") +
                      (foundation::isMainThread() ? ":main" : ":other") +
                      (app.connectedScenes().empty() ? ":no-scene" : ":scene"));
    return true;
  }
  bool openURL(Application&, const std::string& url, const OpenURLOptions&) override {
    journal.push_back("app-open:" + url);
    return true;
  }
  void willTerminate(Application&) override { journal.push_back("terminate"); }
  std::shared_ptr<Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<Window> w) override { window_ = std::move(w); }

 private:
  std::shared_ptr<Window> window_;
};

class TestSceneDelegate : public SceneDelegate {
 public:
  // The cast gives null when the scene is not a WindowScene, and the journal records which kind
  // came.
  void willConnect(const std::shared_ptr<Scene>& scene) override {
    auto windowScene = std::dynamic_pointer_cast<WindowScene>(scene);
    journal.push_back(std::string("connect:") + (windowScene ? "window-scene" : "scene"));
    // As the host's scene delegate does: a window for the scene, kept by the app delegate.
    auto window = Window::create(windowScene);
    window->makeKeyAndVisible();
    // The window goes to the app delegate so that the test can compare it with the key window
    // afterwards.
    Application::shared().delegate()->setWindow(window);
  }
  // at(0) throws on an empty list, so every call is expected to carry at least one URL.
  void openURLContexts(const std::shared_ptr<Scene>&, const std::vector<std::string>& urls) override {
    journal.push_back("scene-open:" + urls.at(0));
  }
};

// Ends the application once it runs, so that a launch that goes through returns.
class QuittingAppDelegate : public TestAppDelegate {
 public:
  // The termination is queued, not called, so it runs only once the main loop runs, after
  // launching has returned; the launch then ends with status 0.
  bool didFinishLaunching(Application& app, const LaunchOptions& options) override {
    dispatch::mainQueue().async([] { Application::shared().terminate(0); });
    return TestAppDelegate::didFinishLaunching(app, options);
  }
};

void registerClasses() {
  // The static initializer registers each class once per process, though SetUp calls this before
  // every test.
  static bool done = [] {
    foundation::Runtime::registerClass("TestAppDelegate").setFactory([] {
      ++delegatesMade;
      return std::make_shared<TestAppDelegate>();
    });
    foundation::Runtime::registerClass("QuittingAppDelegate").setFactory([] {
      ++delegatesMade;
      return std::make_shared<QuittingAppDelegate>();
    });
    foundation::Runtime::registerClass("TestSceneDelegate").setFactory([] {
      return std::make_shared<TestSceneDelegate>();
    });
    return true;
  }();
  (void)done;
}

// Builds the nesting UIApplicationMain reads: manifest, then configurations, then the application
// role, then an array with one configuration naming the scene delegate class.
Value::Dictionary manifest(const std::string& sceneDelegate) {
  Value::Dictionary config{{"UISceneConfigurationName", "Default Configuration"},
                           {"UISceneDelegateClassName", sceneDelegate}};
  Value::Dictionary configurations{
      {"UIWindowSceneSessionRoleApplication", Value(Value::Array{Value(config)})}};
  Value::Dictionary m{{"UIApplicationSupportsMultipleScenes", false},
                      {"UISceneConfigurations", Value(configurations)}};
  return Value::Dictionary{{"UIApplicationSceneManifest", Value(m)}};
}

class ApplicationMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClasses();
    journal.clear();
    delegatesMade = 0;
  }
  // Without the reset, scenes and delegates of one test would stay on the shared application for
  // the next.
  void TearDown() override { Application::shared().reset(); }
};

TEST_F(ApplicationMainTest, LaunchesThenConnectsTheManifestSceneThenRunsUntilTerminated) {
  ApplicationMainConfig config;
  config.delegateClassName = "TestAppDelegate";
  config.infoDictionary = manifest("TestSceneDelegate");
  // Queued before the loop exists; the expected journal shows it runs only after launch and scene
  // connection.
  dispatch::mainQueue().async([] {
    journal.push_back("first task");
    // The URL reaches the scene delegate ("scene-open"), not the app delegate, because the scene
    // has a delegate.
    Application::shared().open("kestrel://room/1");
    Application::shared().terminate(7);
  });

  // terminate(7) inside the queued task makes the loop return 7, and willTerminate is journaled as
  // "terminate".
  int status = runApplicationMain(config);

  EXPECT_EQ(status, 7);
  EXPECT_EQ(delegatesMade, 1);
  EXPECT_EQ(journal, (std::vector<std::string>{"launch:none:main:no-scene",
                                               "connect:window-scene", "first task",
                                               "scene-open:kestrel://room/1", "terminate"}));
  auto& app = Application::shared();
  ASSERT_EQ(app.connectedScenes().size(), 1u);
  auto scene = std::dynamic_pointer_cast<WindowScene>(*app.connectedScenes().begin());
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->role(), "UIWindowSceneSessionRoleApplication");
  ASSERT_TRUE(app.delegate());
  EXPECT_EQ(app.delegate()->window(), app.keyWindow());
  EXPECT_EQ(scene->windows().at(0), app.keyWindow());
}

TEST_F(ApplicationMainTest, StoppingTheMainQueueEndsTheLoopWithItsStatus) {
  ApplicationMainConfig config;
  config.delegateClassName = "TestAppDelegate";
  config.launchOptions = Value::Dictionary{{"UIApplicationLaunchOptionsURLKey", "kestrel://x"}};
  // Stopping the queue ends the loop with the given status, without calling terminate.
  dispatch::mainQueue().async([] { dispatch::mainQueue().stop(3); });
  EXPECT_EQ(runApplicationMain(config), 3);
  // No manifest: one window scene, without a delegate; URLs go to the application delegate.
  EXPECT_EQ(journal.at(0), "launch:options:main:no-scene");
  ASSERT_EQ(Application::shared().connectedScenes().size(), 1u);
  EXPECT_EQ((*Application::shared().connectedScenes().begin())->delegate(), nullptr);
  // After the loop has returned, open still routes: with no scene delegate, the URL goes to the
  // application delegate.
  EXPECT_TRUE(Application::shared().open("kestrel://y"));
  EXPECT_EQ(journal.back(), "app-open:kestrel://y");
}

TEST_F(ApplicationMainTest, SetupFailuresAnswerOneAndRunNothing) {
  ApplicationMainConfig unknown;
  unknown.delegateClassName = "NoSuchDelegate";
  EXPECT_EQ(runApplicationMain(unknown), 1);

  ApplicationMainConfig principal;
  principal.principalClassName = "MyApplication";
  principal.delegateClassName = "TestAppDelegate";
  // No principal class named MyApplication is registered, so this fails too; the zero count below
  // shows it fails before the delegate is made.
  EXPECT_EQ(runApplicationMain(principal), 1);
  EXPECT_EQ(delegatesMade, 0);
  EXPECT_TRUE(journal.empty());
}

TEST_F(ApplicationMainTest, AnUnloadableSceneDelegateLeavesTheSceneWithout) {
  ApplicationMainConfig config;
  config.delegateClassName = "TestAppDelegate";
  config.infoDictionary = manifest("NoSuchSceneDelegate");
  dispatch::mainQueue().async([] { Application::shared().terminate(0); });
  EXPECT_EQ(runApplicationMain(config), 0);
  ASSERT_EQ(Application::shared().connectedScenes().size(), 1u);
  EXPECT_EQ((*Application::shared().connectedScenes().begin())->delegate(), nullptr);
}

// The lines UIApplicationMain wrote to the system log.
std::vector<std::string> launchLines(const foundation::LogCapture& log) {
  // Keeps only the lines with the entry's prefix, so that other logging does not upset the
  // comparison.
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.starts_with("UIApplicationMain: ")) lines.push_back(line);
  return lines;
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string xmlOf(const Value& value) {
  auto bytes = foundation::serializePropertyList(value, foundation::PropertyListFormat::xml);
  // Gives an empty string when serializing fails.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The app's entry (UIApplicationMain) over the main bundle's Info.plist in its variants: the
// launch goes through, warned about or refused.
class InfoPlistLaunch : public ApplicationMainTest {
 protected:
  testing::TempDir dir;
  std::filesystem::path info() const { return dir.path() / "Info.plist"; }

  void SetUp() override {
    ApplicationMainTest::SetUp();
    // Points the main bundle at the empty temporary folder, whose Info.plist each case writes.
    foundation::Bundle::setMainBundlePath(dir.path());
  }
  void TearDown() override {
    foundation::Bundle::setMainBundlePath(std::nullopt);
    ApplicationMainTest::TearDown();
  }
};

TEST_F(InfoPlistLaunch, EachVariantRunsWarnsOrRefuses) {
  Value::Dictionary withScene = manifest("TestSceneDelegate");
  withScene.emplace("CFBundleIdentifier", "com.kestrel.app");
  withScene.emplace("RTCAppGroupIdentifier", "group.com.kestrel.app");
  const std::string full = xmlOf(Value(withScene));
  // Guarantees that cutting at 300 bytes really truncates the file.
  ASSERT_GT(full.size(), 300u);
  const std::string noScene = "the window scene connects without a delegate: ";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no Info.plist at all
    int status;
    bool launched;
    bool sceneDelegate;
    std::string line;  // "" for none; "PATH" stands for the Info.plist's path
  };
  const Case cases[] = {
      {"with its scene manifest", full, 0, true, true, ""},
      {"without a scene manifest", xmlOf(Value(Value::Dictionary{{"CFBundleIdentifier", "x"}})),
       0, true, false, noScene + "Info.plist has no UIApplicationSceneManifest"},
      {"with a manifest of text", xmlOf(Value(Value::Dictionary{{"UIApplicationSceneManifest", "x"}})),
       0, true, false, noScene + "UIApplicationSceneManifest is not a dictionary"},
      {"without configurations",
       xmlOf(Value(Value::Dictionary{
           {"UIApplicationSceneManifest",
            Value(Value::Dictionary{{"UIApplicationSupportsMultipleScenes", false}})}})),
       0, true, false, noScene + "UIApplicationSceneManifest has no UISceneConfigurations dictionary"},
      {"naming a missing scene delegate class", xmlOf(Value(manifest("NoSuchSceneDelegate"))), 0,
       true, false, noScene + "no scene delegate class named NoSuchSceneDelegate"},
      {"missing", std::nullopt, 0, true, false, noScene + "PATH: no such file"},
      {"cut at 300 bytes", full.substr(0, 300), 70, false, false,
       "cannot launch: PATH: truncated XML property list (it ends before </plist>)"},
      {"not a property list", "CFBundleIdentifier = x", 70, false, false,
       "cannot launch: PATH: not a property list (neither XML nor binary)"},
      {"with a list at its top", xmlOf(Value(Value::Array{Value(withScene)})), 70, false, false,
       "cannot launch: PATH: its top level is not a dictionary"},
  };
  // TearDown runs once for all cases, so each case clears state and resets the application itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal.clear();
    delegatesMade = 0;
    // Removed first so that the "missing" case finds no file left over from the case before it.
    std::filesystem::remove(info());
    if (c.content) writeFile(info(), *c.content);
    // Setting the path again makes the bundle read the file afresh for this case.
    foundation::Bundle::setMainBundlePath(dir.path());  // read the file afresh
    foundation::LogCapture log;

    // With no argv and no principal class, the delegate class is the only input besides
    // Info.plist; status 70 means refused, and then nothing is launched.
    EXPECT_EQ(UIApplicationMain(0, nullptr, std::nullopt, "QuittingAppDelegate"), c.status);

    EXPECT_EQ(delegatesMade, c.launched ? 1 : 0);
    // A non-empty journal shows that the launch handler ran; refused cases must leave it empty.
    EXPECT_EQ(!journal.empty(), c.launched);  // the launch handler ran, or nothing did
    const bool connected = std::find(journal.begin(), journal.end(), "connect:window-scene") !=
                           journal.end();
    EXPECT_EQ(connected, c.sceneDelegate);
    std::vector<std::string> expected;
    if (!c.line.empty()) {
      std::string line = "UIApplicationMain: " + c.line;
      // "PATH" in a case stands for the real Info.plist path, which depends on the temporary
      // folder.
      if (auto at = line.find("PATH"); at != std::string::npos)
        line.replace(at, 4, info().string());
      expected.push_back(line);
    }
    EXPECT_EQ(launchLines(log), expected);
    // Resets between cases so that the next case counts its scene connection afresh.
    Application::shared().reset();
  }
}

TEST(SceneManifest, ClassNameIsReadFromTheApplicationRoleOnly) {
  EXPECT_EQ(sceneDelegateClassName(manifest("X")), "X");
  // An empty dictionary, a manifest that is not a dictionary, and an empty array under the
  // application role each give nullopt.
  EXPECT_EQ(sceneDelegateClassName({}), std::nullopt);
  Value::Dictionary wrongKind{{"UIApplicationSceneManifest", "text"}};
  EXPECT_EQ(sceneDelegateClassName(wrongKind), std::nullopt);
  Value::Dictionary emptyList{
      {"UIApplicationSceneManifest",
       Value(Value::Dictionary{
           {"UISceneConfigurations",
            Value(Value::Dictionary{{"UIWindowSceneSessionRoleApplication", Value(Value::Array{})}})}})}};
  EXPECT_EQ(sceneDelegateClassName(emptyList), std::nullopt);
}

}  // namespace
}  // namespace kestrel::uikit
