// The framework's scene delegate: how it passes URLs and activities opened in a scene to the
// application delegate, and to the linking handler when the delegate did not; and the launch
// arguments that ask for such deliveries.
#include "platform/host/HostSceneDelegate.h"

#include <gtest/gtest.h>

#include "platform/host/HostFactoryProvider.h"
#include "platform/host/LaunchArguments.h"
#include "platform/host/LinkingHandler.h"
#include "platform/uikit/Application.h"
#include "platform/uikit/Scene.h"

namespace kestrel::host {
namespace {

// An application delegate that either routes to the linking handler (as the app's does when no
// subscriber handles a URL) or handles everything itself.
struct FakeAppDelegate : uikit::ApplicationDelegate {
  // When true, URLs and activities go on to the linking handler; when false, the fake claims URLs
  // itself and refuses activities.
  bool routeToLinking = false;
  std::vector<std::string> urls;
  bool openURL(uikit::Application& app, const std::string& url,
               const uikit::OpenURLOptions& options) override {
    urls.push_back(url);
    return routeToLinking ? LinkingHandler::openURL(app, url, options) : true;
  }
  bool continueUserActivity(uikit::Application& app,
                            const std::shared_ptr<uikit::UserActivity>& activity,
                            uikit::RestorationHandler handler) override {
    // Without routing this answers false even for an activity the linking handler would take.
    return routeToLinking && LinkingHandler::continueUserActivity(app, activity, handler);
  }
};

// The application is a shared singleton, so the delegate is installed in SetUp and the application
// and linking handler are reset in TearDown.
struct SceneFixture : ::testing::Test {
  std::shared_ptr<FakeAppDelegate> appDelegate = std::make_shared<FakeAppDelegate>();
  std::shared_ptr<HostSceneDelegate> sceneDelegate = std::make_shared<HostSceneDelegate>();
  std::shared_ptr<uikit::WindowScene> scene = uikit::WindowScene::create();
  std::vector<std::string> linked;
  void SetUp() override {
    LinkingHandler::reset();
    // Records every URL the linking handler hands out.
    LinkingHandler::addListener([this](const std::string& u) { linked.push_back(u); });
    uikit::Application::shared().setDelegate(appDelegate);
  }
  void TearDown() override {
    uikit::Application::shared().reset();
    LinkingHandler::reset();
  }
};

// In both modes each URL reaches the linking handler once: with routing on, the app delegate
// called it, and the count rises by 2, not 4; with routing off, the delegate answered true, yet
// both URLs still arrive, so the answer alone does not decide whether linking is called.
TEST_F(SceneFixture, URLsReachTheLinkingHandlerExactlyOnce) {
  for (bool routeToLinking : {true, false}) {
    SCOPED_TRACE(routeToLinking);
    linked.clear();
    appDelegate->urls.clear();
    appDelegate->routeToLinking = routeToLinking;
    const auto before = LinkingHandler::callCount();
    sceneDelegate->openURLContexts(scene, {"kestrel://a", "kestrel://b"});
    EXPECT_EQ(appDelegate->urls, (std::vector<std::string>{"kestrel://a", "kestrel://b"}));
    EXPECT_EQ(linked, (std::vector<std::string>{"kestrel://a", "kestrel://b"}));
    EXPECT_EQ(LinkingHandler::callCount(), before + 2);
  }
}

// The same holds for an activity: one linking call and one delivery in each mode.
TEST_F(SceneFixture, ActivitiesReachTheLinkingHandlerExactlyOnce) {
  auto activity = std::make_shared<uikit::UserActivity>("NSUserActivityTypeBrowsingWeb");
  activity->webpageURL = "https://kestrel.example/x";
  for (bool routeToLinking : {true, false}) {
    linked.clear();
    appDelegate->routeToLinking = routeToLinking;
    const auto before = LinkingHandler::callCount();
    sceneDelegate->continueUserActivity(scene, activity);
    EXPECT_EQ(linked, std::vector<std::string>{"https://kestrel.example/x"});
    EXPECT_EQ(LinkingHandler::callCount(), before + 1);
  }
}

// A scene that is not a window scene connects without a window or a host.
TEST_F(SceneFixture, ASceneThatIsNoWindowSceneGetsNoWindow) {
  sceneDelegate->willConnect(uikit::Scene::create("UIWindowSceneSessionRoleApplication"));
  EXPECT_EQ(sceneDelegate->window(), nullptr);
  EXPECT_EQ(sceneDelegate->host(), nullptr);
}

// Registering the class makes it findable by name, and an instance it makes is a
// HostSceneDelegate.
TEST(HostSceneDelegateClass, IsRegisteredByName) {
  const foundation::Class& cls = HostSceneDelegate::registerClass();
  EXPECT_EQ(foundation::Runtime::classNamed("HostSceneDelegate"), &cls);
  EXPECT_NE(std::dynamic_pointer_cast<HostSceneDelegate>(cls.instantiate()), nullptr);
}

// Unknown arguments are skipped; --webpage-url attaches to the --user-activity before it, so t2
// has none; a trailing --open-url with no value becomes a problem, not an event.
TEST(LaunchArguments, PicksTheDeliveriesInOrder) {
  auto parsed =
      parseLaunchArguments({"-NSDebug", "YES", "--open-url", "kestrel://1", "--user-activity",
                            "NSUserActivityTypeBrowsingWeb", "--webpage-url", "https://x/y",
                            "--user-activity", "t2", "--open-url"});
  ASSERT_EQ(parsed.events.size(), 3u);
  EXPECT_EQ(parsed.events[0].kind, LaunchEvent::Kind::openURL);
  EXPECT_EQ(parsed.events[0].value, "kestrel://1");
  EXPECT_EQ(parsed.events[1].kind, LaunchEvent::Kind::userActivity);
  EXPECT_EQ(parsed.events[1].webpageURL, "https://x/y");
  EXPECT_EQ(parsed.events[2].value, "t2");
  EXPECT_EQ(parsed.events[2].webpageURL, std::nullopt);
  EXPECT_EQ(parsed.problems, std::vector<std::string>{"--open-url needs a value"});

  // A --webpage-url with no activity before it makes no event and one problem.
  auto stray = parseLaunchArguments({"--webpage-url", "https://x"});
  EXPECT_TRUE(stray.events.empty());
  EXPECT_EQ(stray.problems.size(), 1u);
}

}  // namespace
}  // namespace kestrel::host
