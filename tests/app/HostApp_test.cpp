// The framework's application side: how the subscriber manager combines its subscribers, what
// the linking handler takes, and URL helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/LinkingHandler.h"
#include "platform/host/SubscriberManager.h"
#include "platform/host/URL.h"
#include "platform/uikit/Application.h"

namespace kestrel::host {
namespace {

// Answers a fixed value to every call and writes its name into the journal, so the manager's order
// and stopping point can be read.
struct Recorder : AppDelegateSubscriber {
  std::string name;
  bool answer;
  std::vector<std::string>* journal;
  Recorder(std::string n, bool a, std::vector<std::string>* j)
      : name(std::move(n)), answer(a), journal(j) {}
  bool didFinishLaunching(uikit::Application&, const uikit::LaunchOptions&) override {
    journal->push_back(name);
    return answer;
  }
  bool openURL(uikit::Application&, const std::string&, const uikit::OpenURLOptions&) override {
    journal->push_back(name);
    return answer;
  }
  bool continueUserActivity(uikit::Application&, const std::shared_ptr<uikit::UserActivity>&,
                            const uikit::RestorationHandler&) override {
    journal->push_back(name);
    return answer;
  }
};

// Launch and user activity ask every subscriber and return true when any answered true; open URL
// asks in order and stops at the first true. For {false, true, false}, open URL asks 0 then 1 and
// stops, while the other two ask all three; with no subscribers every answer is false and no one
// is asked.
TEST(SubscriberManager, CombinesAnswers) {
  auto& app = uikit::Application::shared();
  auto activity = std::make_shared<uikit::UserActivity>("x");
  struct Case {
    std::vector<bool> answers;
    bool any;
    std::vector<std::string> urlAsked;  // open URL stops at the first subscriber that handles it
  };
  for (const Case& c :
       {Case{{}, false, {}}, Case{{false, false}, false, {"0", "1"}},
        Case{{false, true, false}, true, {"0", "1"}}, Case{{true, true}, true, {"0"}}}) {
    // A fresh manager for each case, so no subscriber carries over.
    SubscriberManager manager;
    std::vector<std::string> journal;
    for (std::size_t i = 0; i < c.answers.size(); ++i)
      manager.registerSubscriber(
          std::make_shared<Recorder>(std::to_string(i), c.answers[i], &journal));
    std::vector<std::string> all;
    for (std::size_t i = 0; i < c.answers.size(); ++i) all.push_back(std::to_string(i));

    EXPECT_EQ(manager.didFinishLaunching(app, std::nullopt), c.any);
    EXPECT_EQ(journal, all);  // every subscriber hears the launch
    journal.clear();
    EXPECT_EQ(manager.continueUserActivity(app, activity, {}), c.any);
    EXPECT_EQ(journal, all);
    journal.clear();
    EXPECT_EQ(manager.openURL(app, "kestrel://x", {}), c.any);
    EXPECT_EQ(journal, c.urlAsked);
  }
}

// Registering null adds nothing to the subscriber list.
TEST(SubscriberManager, IgnoresANullSubscriber) {
  SubscriberManager manager;
  manager.registerSubscriber(nullptr);
  EXPECT_TRUE(manager.subscribers().empty());
}

// The linking handler keeps static state (listeners, queued URLs, call count), so it is reset
// before and after each test.
struct LinkingFixture : ::testing::Test {
  void SetUp() override { LinkingHandler::reset(); }
  void TearDown() override { LinkingHandler::reset(); }
  uikit::Application& app = uikit::Application::shared();
};

// A URL with a scheme is accepted; text without one, and the empty string, are refused. Every call
// counts, refused ones too, so three calls raise the count by 3.
TEST_F(LinkingFixture, OpenURLForwardsAbsoluteURLsAndKeepsThoseOpenedBeforeAnyListener) {
  auto before = LinkingHandler::callCount();
  EXPECT_TRUE(LinkingHandler::openURL(app, "kestrel://early", {}));
  EXPECT_FALSE(LinkingHandler::openURL(app, "no scheme here", {}));
  EXPECT_FALSE(LinkingHandler::openURL(app, "", {}));
  EXPECT_EQ(LinkingHandler::callCount(), before + 3);

  std::vector<std::string> seen;
  // The first listener is handed the URL accepted before it existed; the refused ones were not
  // kept.
  auto token = LinkingHandler::addListener([&](const std::string& u) { seen.push_back(u); });
  EXPECT_EQ(seen, (std::vector<std::string>{"kestrel://early"}));
  EXPECT_TRUE(LinkingHandler::openURL(app, "https://kestrel.example/r/1", {}));
  EXPECT_EQ(seen.back(), "https://kestrel.example/r/1");
  // After removal the listener hears nothing, so the size stays at 2.
  LinkingHandler::removeListener(token);
  LinkingHandler::openURL(app, "kestrel://later", {});
  EXPECT_EQ(seen.size(), 2u);
}

// Only a web-browsing activity that carries a webpage URL is taken; no URL, another type, or a
// null activity gives false, and the restoration handler is not called even when the activity is
// taken.
TEST_F(LinkingFixture, TakesOnlyWebBrowsingActivitiesWithAURL) {
  std::vector<std::string> seen;
  LinkingHandler::addListener([&](const std::string& u) { seen.push_back(u); });
  auto web = std::make_shared<uikit::UserActivity>("NSUserActivityTypeBrowsingWeb");
  EXPECT_FALSE(LinkingHandler::continueUserActivity(app, web, {}));  // no URL
  web->webpageURL = "https://kestrel.example/join";
  bool restored = false;
  EXPECT_TRUE(LinkingHandler::continueUserActivity(app, web, [&](auto) { restored = true; }));
  EXPECT_FALSE(LinkingHandler::continueUserActivity(
      app, std::make_shared<uikit::UserActivity>("com.kestrel.handoff"), {}));
  EXPECT_FALSE(LinkingHandler::continueUserActivity(app, nullptr, {}));
  EXPECT_EQ(seen, (std::vector<std::string>{"https://kestrel.example/join"}));
  EXPECT_FALSE(restored);
}

// A file URL percent-encodes its path and decodes it back unchanged, space, %, non-ASCII text and
// the root included.
TEST(URL, FileURLsRoundTripTheirPath) {
  for (std::string p : {"/tmp/a/main.jsbundle", "/tmp/with space/%41/ü.jsbundle", "/"}) {
    URL u = URL::fileURL(p);
    EXPECT_TRUE(u.isFileURL());
    EXPECT_EQ(u.path(), std::filesystem::path(p)) << u.absoluteString();
  }
  EXPECT_EQ(URL::fileURL("/tmp/with space").absoluteString(), "file:///tmp/with%20space");
  // A host of localhost is accepted, any other host gives no path, as do a cut-off escape, an
  // escaped NUL byte and a non-file scheme.
  EXPECT_EQ(URL("file://localhost/x").path(), std::filesystem::path("/x"));
  EXPECT_EQ(URL("file://server/x").path(), std::nullopt);
  EXPECT_EQ(URL("file:///bad%2").path(), std::nullopt);
  EXPECT_EQ(URL("file:///nul%00").path(), std::nullopt);
  EXPECT_EQ(URL("https://x/y").path(), std::nullopt);
  // Schemes are lower-cased, and one that starts with a digit or is empty is no scheme.
  EXPECT_EQ(URL("HTTPS://x").scheme(), "https");
  EXPECT_EQ(URL("1abc://x").scheme(), "");
  EXPECT_EQ(URL(":x").scheme(), "");
}

}  // namespace
}  // namespace kestrel::host
