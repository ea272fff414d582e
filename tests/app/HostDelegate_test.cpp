// Where the JavaScript bundle lies: HostDelegate, and the host factory that asks the update
// component before it.
#include "ios/Kestrel/HostDelegate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/host/HostFactory.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// A unique folder made by mkdtemp with a minimal Info.plist, set as the main bundle for the test's
// lifetime; the destructor unsets it and deletes the folder, ignoring errors.
struct TempBundle {
  fs::path dir;
  TempBundle() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-app-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.kestrel.test</string></dict></plist>\n";
    foundation::Bundle::setMainBundlePath(dir);
  }
  ~TempBundle() {
    foundation::Bundle::setMainBundlePath(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes the main.jsbundle resource the host delegate looks for.
  void addBundle() { std::ofstream(dir / "main.jsbundle") << "print \"hi\"\n"; }
};

// Counts calls of bundleURL(), and can answer something else instead.
struct CountingHostDelegate : HostDelegate {
  // Counts calls, so tests can tell whether sourceURL consulted bundleURL.
  int bundleCalls = 0;
  std::optional<host::URL> replacement;
  std::optional<host::URL> bundleURL() override {
    ++bundleCalls;
    // With no replacement it falls back to the base class's answer.
    return replacement ? replacement : HostDelegate::bundleURL();
  }
};

TEST(HostDelegate, AnswersTheMainJsbundleResourceOfTheMainBundle) {
  TempBundle bundle;
  bundle.addBundle();
  HostDelegate delegate;
  auto url = delegate.bundleURL();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->absoluteString(),
            host::URL::fileURL(bundle.dir / "main.jsbundle").absoluteString());
  // The path is the absolute, lexically normal path of the resource.
  EXPECT_EQ(url->path(), fs::absolute(bundle.dir / "main.jsbundle").lexically_normal());
  // With a bridge that names no location, sourceURL answers whatever bundleURL does.
  EXPECT_EQ(delegate.sourceURL(host::Bridge{}), url);
}

// Other file names in the bundle folder are not taken for the resource.
TEST(HostDelegate, WithoutTheResourceBothAnswerNone) {
  TempBundle bundle;
  std::ofstream(bundle.dir / "main.js") << "not it\n";
  std::ofstream(bundle.dir / "index.jsbundle") << "not it either\n";
  HostDelegate delegate;
  EXPECT_EQ(delegate.bundleURL(), std::nullopt);
  EXPECT_EQ(delegate.sourceURL(host::Bridge{}), std::nullopt);
}

// A bridge's own location is returned as it is and bundleURL is not called; only the bridge
// without one raises the count to 1.
TEST(HostDelegate, ABridgeWithItsOwnLocationWinsWithoutAskingBundleURL) {
  TempBundle bundle;
  bundle.addBundle();
  CountingHostDelegate delegate;
  host::URL own("file:///elsewhere/other.jsbundle");
  EXPECT_EQ(delegate.sourceURL(host::Bridge(own)), own);
  EXPECT_EQ(delegate.bundleCalls, 0);
  EXPECT_TRUE(delegate.sourceURL(host::Bridge{}).has_value());
  EXPECT_EQ(delegate.bundleCalls, 1);
}

TEST(HostDelegate, ADerivedBundleURLChangesBothAnswers) {
  TempBundle bundle;
  bundle.addBundle();
  CountingHostDelegate delegate;
  delegate.replacement = host::URL("file:///override/main.jsbundle");
  EXPECT_EQ(delegate.bundleURL(), delegate.replacement);
  EXPECT_EQ(delegate.sourceURL(host::Bridge{}), delegate.replacement);
  // Through the base class, as the host calls it.
  host::HostFactoryDelegate& asHost = delegate;
  EXPECT_EQ(asHost.sourceURL(host::Bridge{}), delegate.replacement);
}

// Reports whatever bundle URL it is given as the launched update.
struct FixedUpdate : host::UpdateComponent {
  std::optional<host::URL> answer;
  std::optional<host::URL> launchedBundleURL() const override { return answer; }
};

// With no update, the factory asks the delegate once; once the update names a bundle, that wins
// even over the bridge's own location, and the delegate is not asked again, so the count stays 1.
TEST(HostFactory, TheLaunchedUpdateAnswersBeforeTheDelegate) {
  TempBundle bundle;
  bundle.addBundle();
  auto delegate = std::make_shared<CountingHostDelegate>();
  auto update = std::make_shared<FixedUpdate>();
  host::HostFactory factory(delegate, update);
  EXPECT_EQ(factory.bundleURL(host::Bridge{}), HostDelegate().bundleURL());
  EXPECT_EQ(delegate->bundleCalls, 1);
  update->answer = host::URL("file:///updates/u1/main.jsbundle");
  EXPECT_EQ(factory.bundleURL(host::Bridge(host::URL("file:///own.jsbundle"))), update->answer);
  EXPECT_EQ(delegate->bundleCalls, 1);
}

// The variable counts only when it names an existing regular file: unset, empty, a missing file or
// a folder all give no update.
TEST(UpdateComponent, IsOffUnlessItNamesAnExistingBundleFile) {
  TempBundle bundle;
  bundle.addBundle();
  host::UpdateComponent updates;
  unsetenv("KESTREL_UPDATE_BUNDLE");
  EXPECT_EQ(updates.launchedBundleURL(), std::nullopt);
  setenv("KESTREL_UPDATE_BUNDLE", "", 1);
  EXPECT_EQ(updates.launchedBundleURL(), std::nullopt);
  setenv("KESTREL_UPDATE_BUNDLE", (bundle.dir / "missing.jsbundle").c_str(), 1);
  EXPECT_EQ(updates.launchedBundleURL(), std::nullopt);
  setenv("KESTREL_UPDATE_BUNDLE", bundle.dir.c_str(), 1);  // a folder is no bundle
  EXPECT_EQ(updates.launchedBundleURL(), std::nullopt);
  setenv("KESTREL_UPDATE_BUNDLE", (bundle.dir / "main.jsbundle").c_str(), 1);
  EXPECT_EQ(updates.launchedBundleURL(), host::URL::fileURL(bundle.dir / "main.jsbundle"));
  // Unset so later tests in the process do not see an update.
  unsetenv("KESTREL_UPDATE_BUNDLE");
}

}  // namespace
}  // namespace kestrel
