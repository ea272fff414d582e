// The application delegate: launch order, and how URLs and user activities are routed between
// the subscriber manager and the linking handler.
#include "ios/Kestrel/AppDelegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios/Kestrel/HostDelegate.h"
#include "platform/host/DependencyProvider.h"
#include "platform/uikit/Application.h"

namespace kestrel {
namespace {

using foundation::Value;

// Stands in for the framework's subscriber manager: answers as told and records what it got.
struct FakeManager : host::SubscriberManager {
  // The fake and the fixture's linking lambdas push into this one journal, so a test can read the
  // order in which the two sides were asked.
  std::vector<std::string>* journal = nullptr;
  bool answer = false;
  int launches = 0;
  // Starts non-empty, so an absent value after launch shows the delegate passed std::nullopt
  // through rather than this default surviving.
  uikit::LaunchOptions launchOptions = Value::Dictionary{{"poison", true}};
  std::shared_ptr<host::HostFactory> factorySeenAtLaunch;
  // Set by the fixture so the launch callback can read the delegate's factory at the moment the
  // subscribers hear the launch, before didFinishLaunching returns.
  AppDelegate* delegate = nullptr;
  std::string url;
  uikit::OpenURLOptions urlOptions;
  std::shared_ptr<uikit::UserActivity> activity;
  // Every handler the delegate passed is kept, so a test can call it later and check that the call
  // reaches the system's handler.
  std::vector<uikit::RestorationHandler> handlers;

  bool didFinishLaunching(uikit::Application&, const uikit::LaunchOptions& options) override {
    ++launches;
    launchOptions = options;
    if (delegate)
      factorySeenAtLaunch = static_cast<host::HostFactoryProvider*>(delegate)->hostFactory();
    return answer;
  }
  bool openURL(uikit::Application&, const std::string& u,
               const uikit::OpenURLOptions& options) override {
    journal->push_back("manager");
    url = u;
    urlOptions = options;
    return answer;
  }
  bool continueUserActivity(uikit::Application&, const std::shared_ptr<uikit::UserActivity>& a,
                            const uikit::RestorationHandler& h) override {
    journal->push_back("manager");
    activity = a;
    handlers.push_back(h);
    return answer;
  }
};

// Gives the delegate a fake subscriber manager and linking lambdas that record their arguments and
// answer linkingAnswer, all writing into one shared journal.
struct Fixture : ::testing::Test {
  std::vector<std::string> journal;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  bool linkingAnswer = false;
  std::string linkedURL;
  uikit::OpenURLOptions linkedOptions;
  std::shared_ptr<uikit::UserActivity> linkedActivity;
  std::vector<uikit::RestorationHandler> linkedHandlers;
  std::shared_ptr<AppDelegate> delegate;
  uikit::Application& app = uikit::Application::shared();

  // Looping tests call SetUp again for each case; it builds a fresh manager and delegate and
  // clears the recorded values, so no case sees an earlier one's calls.
  void SetUp() override {
    journal.clear();
    manager = std::make_shared<FakeManager>();
    linkingAnswer = false;
    linkedURL.clear();
    linkedActivity = nullptr;
    linkedHandlers.clear();
    manager->journal = &journal;
    AppDelegate::Routes routes;
    routes.subscribers = manager;
    // The lambdas capture this; the fixture owns the delegate that holds them, so they never
    // outlive it.
    routes.linkingOpenURL = [this](uikit::Application&, const std::string& u,
                                   const uikit::OpenURLOptions& o) {
      journal.push_back("linking");
      linkedURL = u;
      linkedOptions = o;
      return linkingAnswer;
    };
    routes.linkingContinueUserActivity = [this](uikit::Application&,
                                                const std::shared_ptr<uikit::UserActivity>& a,
                                                const uikit::RestorationHandler& h) {
      journal.push_back("linking");
      linkedActivity = a;
      linkedHandlers.push_back(h);
      return linkingAnswer;
    };
    delegate = std::make_shared<AppDelegate>(routes);
    // A raw pointer is enough: the fixture's delegate shared_ptr keeps the delegate alive for as
    // long as the manager can be called.
    manager->delegate = delegate.get();
  }
};

TEST_F(Fixture, CreationLeavesEveryFieldEmptyAndNamesTheModuleMain) {
  host::HostFactoryProvider& provider = *delegate;
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(delegate->hostDelegate(), nullptr);
  EXPECT_EQ(provider.hostFactory(), nullptr);
  EXPECT_EQ(provider.moduleName(), "main");
  // The window is one property, whether written as the application delegate's or the protocol's.
  auto window = uikit::Window::create(nullptr);
  // Written through the host protocol, read back through uikit::ApplicationDelegate; both must
  // give the same window.
  provider.setWindow(window);
  EXPECT_EQ(static_cast<uikit::ApplicationDelegate&>(*delegate).window(), window);
}

TEST_F(Fixture, LaunchBuildsTheFactoryAroundAHostDelegateBeforeTheSubscribersHearIt) {
  // Both answers are checked because the delegate's own result must be the manager's answer,
  // whichever it is.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    SetUp();
    manager->answer = answer;
    EXPECT_EQ(delegate->didFinishLaunching(app, std::nullopt), answer);
    EXPECT_EQ(manager->launches, 1);  // one dispatch, not one more from the base class
    EXPECT_FALSE(manager->launchOptions.has_value());  // absent options stay absent
    auto factory = delegate->hostFactory();
    ASSERT_NE(factory, nullptr);
    ASSERT_NE(delegate->hostDelegate(), nullptr);
    // The factory the manager saw during its launch call is the one the delegate keeps, which
    // shows the factory exists before the subscribers hear the launch.
    EXPECT_EQ(manager->factorySeenAtLaunch, factory);
    EXPECT_EQ(factory->delegate(), delegate->hostDelegate());
    EXPECT_NE(std::dynamic_pointer_cast<HostDelegate>(delegate->hostDelegate()), nullptr);
    auto provider = std::dynamic_pointer_cast<host::GeneratedDependencyProvider>(
        delegate->hostDelegate()->dependencyProvider());
    ASSERT_NE(provider, nullptr);
    std::vector<std::string> names;
    for (const auto& m : provider->moduleProviders()) names.push_back(m.className);
    // These names come from generatedModuleList() at the end of this file, in the order it lists
    // them.
    EXPECT_EQ(names, (std::vector<std::string>{"TestModuleA", "TestModuleB"}));
    EXPECT_EQ(delegate->window(), nullptr);  // no window of its own
  }
}

TEST_F(Fixture, LaunchOptionsReachTheManagerUnchanged) {
  Value::Dictionary options{{"UIApplicationLaunchOptionsURLKey", "kestrel://x"}};
  delegate->didFinishLaunching(app, options);
  ASSERT_TRUE(manager->launchOptions.has_value());
  EXPECT_EQ(*manager->launchOptions, options);
}

// The result is the manager's answer OR the linking answer, and linking is asked only after a
// false from the manager: for {false, true} the journal reads manager, linking and the result is
// true; for {true, false} only the manager is asked and the result is true.
TEST_F(Fixture, OpenURLAsksTheLinkingHandlerOnlyWhenNoSubscriberHandledIt) {
  struct Case {
    bool manager, linking, result, linkingCalled;
  };
  for (Case c : {Case{true, true, true, false}, Case{true, false, true, false},
                 Case{false, true, true, true}, Case{false, false, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.manager << c.linking);
    SetUp();
    manager->answer = c.manager;
    linkingAnswer = c.linking;
    uikit::OpenURLOptions options{{"UIApplicationOpenURLOptionsSourceApplicationKey", "com.x"}};
    EXPECT_EQ(delegate->openURL(app, "kestrel://room/7", options), c.result);
    EXPECT_EQ(manager->url, "kestrel://room/7");
    EXPECT_EQ(manager->urlOptions, options);
    if (c.linkingCalled) {
      EXPECT_EQ(journal, (std::vector<std::string>{"manager", "linking"}));
      EXPECT_EQ(linkedURL, "kestrel://room/7");
      EXPECT_EQ(linkedOptions, options);
    } else {
      EXPECT_EQ(journal, (std::vector<std::string>{"manager"}));
    }
  }
}

// Unlike open URL, both sides always hear the activity, linking first, and the result is true when
// either answers true; {false, false} is the only case giving false.
TEST_F(Fixture, UserActivityGoesToBothSidesLinkingHandlerFirst) {
  struct Case {
    bool linking, manager, result;
  };
  for (Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false},
                 Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.linking << c.manager);
    SetUp();
    linkingAnswer = c.linking;
    manager->answer = c.manager;
    auto activity = std::make_shared<uikit::UserActivity>("com.kestrel.join");
    // An empty restoration handler must still be passed on without being called.
    EXPECT_EQ(delegate->continueUserActivity(app, activity, {}), c.result);
    EXPECT_EQ(journal, (std::vector<std::string>{"linking", "manager"}));
    EXPECT_EQ(linkedActivity, activity);
    EXPECT_EQ(manager->activity, activity);
  }
}

// Each side's handler wraps the system's one; whatever either side passes, and however often, must
// reach the system in call order.
TEST_F(Fixture, RestorationHandlerCallsReachTheSystemAsMade) {
  using Restorables = std::optional<std::vector<std::shared_ptr<foundation::Object>>>;
  std::vector<Restorables> received;
  uikit::RestorationHandler system = [&](Restorables r) { received.push_back(std::move(r)); };
  auto activity = std::make_shared<uikit::UserActivity>("NSUserActivityTypeBrowsingWeb");
  delegate->continueUserActivity(app, activity, system);
  ASSERT_EQ(linkedHandlers.size(), 1u);
  ASSERT_EQ(manager->handlers.size(), 1u);

  auto a = std::make_shared<foundation::Object>();
  auto b = std::make_shared<foundation::Object>();
  // Calls alternate between the two sides and include std::nullopt and an empty vector, which must
  // stay distinct when they reach the system.
  linkedHandlers[0](std::vector<std::shared_ptr<foundation::Object>>{a, b});
  manager->handlers[0](std::nullopt);
  manager->handlers[0](std::vector<std::shared_ptr<foundation::Object>>{b});
  linkedHandlers[0](std::vector<std::shared_ptr<foundation::Object>>{});

  ASSERT_EQ(received.size(), 4u);  // nothing counted, merged or suppressed
  EXPECT_EQ(received[0], (Restorables{{a, b}}));
  EXPECT_EQ(received[1], std::nullopt);
  EXPECT_EQ(received[2], (Restorables{{b}}));
  EXPECT_EQ(received[3], (Restorables{std::vector<std::shared_ptr<foundation::Object>>{}}));
}

// The class is found by name in the runtime, and an instance it makes reports that class and
// starts with no host factory.
TEST(AppDelegateClass, IsCreatedByItsRuntimeName) {
  const foundation::Class& cls = AppDelegate::runtimeClass();
  EXPECT_EQ(cls.name(), "AppDelegate");
  EXPECT_EQ(foundation::Runtime::classNamed("AppDelegate"), &cls);
  auto made = std::dynamic_pointer_cast<AppDelegate>(cls.instantiate());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->objectClass(), &cls);
  EXPECT_EQ(made->hostFactory(), nullptr);
}

}  // namespace
}  // namespace kestrel

// The app's generated module list, as a build would generate it for these tests.
kestrel::host::ModuleList kestrel::host::generatedModuleList() {
  // Only the names matter here; each module factory returns nullptr.
  return {{"TestModuleA", [](auto) { return nullptr; }},
          {"TestModuleB", [](auto) { return nullptr; }}};
}
