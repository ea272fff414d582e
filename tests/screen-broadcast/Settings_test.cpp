/*
 * Checks how computeChannel reads the app group and the broadcast extension identifier from the
 * main bundle's info dictionary. It also checks that the group has a container and that the
 * extension is found among the built-in plug-ins. The cases run first against real bundle folders
 * built by TestApp, then against fake SettingsOperations whose listing order and failures the test
 * controls. Counted wraps any operations so each case can also assert how many container requests,
 * folder listings and info reads happened, which shows where the checks stop. The last cases cover
 * onceChannel: one stored result per operations source, kept after the files change and computed
 * once when two threads ask together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "modules/screen-broadcast/ios/BroadcastSettings.h"
#include "platform/foundation/ThreadLabel.h"
#include "tests/screen-broadcast/TestBundles.h"

namespace kestrel::screenbroadcast {
namespace {

using foundation::Value;
using testing::TestApp;
using Location = SettingsOperations::Location;

// The real operations, counting the file-system steps that the checks may skip.
struct Counted {
  // Copy of the base operations; the constructor then replaces three members with counting
  // wrappers and leaves the rest as they were.
  SettingsOperations ops;
  // The counters sit behind shared pointers that the wrappers capture by value, so a copy of ops
  // (as onceOps later makes) still counts into these same atomics, and they outlive the Counted
  // itself.
  std::shared_ptr<std::atomic<int>> containers = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> listings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> infoReads = std::make_shared<std::atomic<int>>(0);

  explicit Counted(const SettingsOperations& base) : ops(base) {
    // Each wrapper captures the base function rather than ops, so it calls the real step and not
    // itself.
    ops.containerForGroup = [c = containers, f = base.containerForGroup](const std::string& g) {
      ++*c;
      return f(g);
    };
    ops.contentsOfDirectory = [c = listings, f = base.contentsOfDirectory](const Location& l) {
      ++*c;
      return f(l);
    };
    ops.infoDictionary = [c = infoReads, f = base.infoDictionary] {
      ++*c;
      return f();
    };
  }
};

const char* kGroup = "group.com.example.Kestrel";
const char* kExtension = " com.example.Kestrel.Broadcast ";  // kept exactly, spaces and case

Value::Dictionary fullInfo() {
  return {{"RTCAppGroupIdentifier", kGroup}, {"RTCScreenSharingExtension", kExtension}};
}

// An app that satisfies every check; each case then breaks one thing.
void makeComplete(TestApp& app) {
  app.info(fullInfo());
  app.grantGroup(kGroup);
  // The plug-in identifier is kExtension with its surrounding spaces, so only an exact comparison
  // finds it.
  app.plugIn("KestrelBroadcast.appex", std::string(kExtension));
}

TEST(BroadcastSettings, RealBundleFoldersDecideTheSettings) {
  struct Case {
    const char* name;
    std::function<void(TestApp&)> arrange;
    bool present;
    int containers;  // how often a container is asked for
    int listings;    // how often the plug-ins folder is listed
  };
  // The counts show the order of the checks: a bad info dictionary stops before any container is
  // asked for, a missing container stops before any listing, and only the plug-ins search lists
  // the folder.
  std::vector<Case> cases = {
      {"complete", [](TestApp&) {}, true, 1, 1},
      {"group key missing",
       [](TestApp& a) { a.info({{"RTCScreenSharingExtension", kExtension}}); }, false, 0, 0},
      {"group key a number",
       [](TestApp& a) {
         // A number under the group key gives the same result as a missing key.
         a.info({{"RTCAppGroupIdentifier", 42}, {"RTCScreenSharingExtension", kExtension}});
       },
       false, 0, 0},
      {"extension key missing", [](TestApp& a) { a.info({{"RTCAppGroupIdentifier", kGroup}}); },
       false, 0, 0},
      {"extension key a Boolean",
       [](TestApp& a) {
         a.info({{"RTCAppGroupIdentifier", kGroup}, {"RTCScreenSharingExtension", true}});
       },
       false, 0, 0},
      {"no info dictionary",
       [](TestApp& a) {
         std::filesystem::remove(a.app / "Info.plist");
         // Without reload the main bundle would still hold the dictionary it read before the file
         // was deleted.
         a.reload();
       },
       false, 0, 0},
      {"group not granted: no container",
       [](TestApp& a) { a.grantGroup("group.com.example.other"); }, false, 1, 0},
      {"not embedded",
       [](TestApp& a) {
         // Only a bundle with another identifier is left, so the folder is listed but nothing
         // matches.
         std::filesystem::remove_all(a.app / "PlugIns");
         a.plugIn("Other.appex", "com.example.other");
       },
       false, 1, 1},
      {"identifier differs only in letter case",
       [](TestApp& a) {
         std::filesystem::remove_all(a.app / "PlugIns");
         // Same folder name, identifier in lower case: the comparison is case-sensitive, so this
         // fails after one listing.
         a.plugIn("KestrelBroadcast.appex", " com.example.kestrel.broadcast ");
       },
       false, 1, 1},
      {"no plug-ins folder", [](TestApp& a) { std::filesystem::remove_all(a.app / "PlugIns"); },
       false, 1, 0},
      {"plain file and bundle without identifier are skipped",
       [](TestApp& a) {
         // The plain file, the bundle without identifier and the folder without Info.plist are all
         // passed over; the plug-in from makeComplete still matches.
         a.plainFile("a.txt");
         a.plugIn("NoId.appex", std::nullopt);
         std::filesystem::create_directories(a.app / "PlugIns" / "Empty.appex");
       },
       true, 1, 1},
      {"any name and suffix",
       [](TestApp& a) {
         std::filesystem::remove_all(a.app / "PlugIns");
         // Neither the folder name nor its suffix matters, only the identifier inside.
         a.plugIn(".hidden-thing.bundle", std::string(kExtension));
       },
       true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, so each case changes only the complete app and nothing carries over.
    TestApp app;
    makeComplete(app);
    c.arrange(app);
    // Built after arrange, so the counters see only the computation and none of the setup.
    Counted counted(realSettingsOperations());
    auto channel = computeChannel(counted.ops);
    EXPECT_EQ(channel.has_value(), c.present);
    if (channel) {
      EXPECT_EQ(channel->appGroup, kGroup);
      EXPECT_EQ(channel->extensionId, kExtension);
    }
    EXPECT_EQ(*counted.containers, c.containers);
    EXPECT_EQ(*counted.listings, c.listings);
  }
}

// Fake operations: a plug-ins folder whose listing order is ours.
struct FakeBundle {
  std::optional<std::string> id;
};

// Each listing returns the given names joined to the folder in the given order; container decides
// whether the group gets a container.
SettingsOperations fakeOperations(Value::Dictionary info, std::vector<std::string> entries,
                                  bool container = true) {
  SettingsOperations ops;
  ops.infoDictionary = [info] { return std::optional<Value::Dictionary>(info); };
  ops.containerForGroup = [container](const std::string&) {
    return container ? std::optional<Location>("/container") : std::nullopt;
  };
  ops.builtInPlugInsURL = [] { return std::optional<Location>("/app/PlugIns"); };
  ops.contentsOfDirectory = [entries](const Location& folder) {
    std::vector<Location> out;
    for (auto& e : entries) out.push_back(folder / e);
    return std::optional<std::vector<Location>>(out);
  };
  // Entry names: "file:..." is no bundle, "noid:..." a bundle without identifier, else the id.
  ops.bundleAt = [](const Location& entry) -> SettingsOperations::BundleHandle {
    std::string name = entry.filename().string();
    if (name.starts_with("file:")) return nullptr;
    if (name.starts_with("noid:")) return std::make_shared<FakeBundle>();
    // The entry name itself becomes the identifier, so an entry named kExtension (spaces included)
    // matches.
    return std::make_shared<FakeBundle>(FakeBundle{name});
  };
  ops.bundleIdentifier = [](const SettingsOperations::BundleHandle& b) {
    // The cast relies on every handle here having been made by the bundleAt above.
    return static_cast<const FakeBundle*>(b.get())->id;
  };
  return ops;
}

TEST(BroadcastSettings, EntriesThatAreNoBundleOrHaveNoIdentifierAreSkippedInListedOrder) {
  // Order: a non-bundle, a bundle without identifier, a bundle with another identifier, the match,
  // then another non-bundle.
  auto ops = fakeOperations(fullInfo(), {"file:a", "noid:b", "other", kExtension, "file:z"});
  auto channel = computeChannel(ops);
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, (Channel{kGroup, kExtension}));

  // The search stops at the match: later entries are never opened.
  int opened = 0;
  // A copy, so replacing its bundleAt leaves ops as it was.
  auto counting = ops;
  counting.bundleAt = [&opened, f = ops.bundleAt](const Location& l) {
    ++opened;
    return f(l);
  };
  EXPECT_TRUE(isEmbedded(kExtension, counting));
  // Opened in turn: file:a, noid:b, other, then the match; a fifth open would mean the search went
  // past it.
  EXPECT_EQ(opened, 4);
}

TEST(BroadcastSettings, FakePlatformFailuresGiveNoSettings) {
  auto listingFails = fakeOperations(fullInfo(), {kExtension});
  // A failed listing is an empty optional; it gives no settings even though the entry would match.
  listingFails.contentsOfDirectory = [](const Location&) {
    return std::optional<std::vector<Location>>();
  };
  EXPECT_FALSE(computeChannel(listingFails));

  auto noInfo = fakeOperations({}, {kExtension});
  noInfo.infoDictionary = [] { return std::optional<Value::Dictionary>(); };
  EXPECT_FALSE(computeChannel(noInfo));

  // The group has no container, so the result is empty.
  EXPECT_FALSE(computeChannel(fakeOperations(fullInfo(), {kExtension}, /*container=*/false)));

  // Empty strings are not rejected here: the container and embedding checks decide.
  std::vector<std::string> askedGroups;
  auto empty = fakeOperations({{"RTCAppGroupIdentifier", ""}, {"RTCScreenSharingExtension", ""}},
                              {"noid:x"});
  // Records each group asked for and always grants a container, so the container check passes for
  // the empty group.
  empty.containerForGroup = [&](const std::string& g) {
    askedGroups.push_back(g);
    return std::optional<Location>("/c");
  };
  // Every bundle, the noid one included, reports the empty identifier, so it matches the empty
  // extension id.
  empty.bundleIdentifier = [](const SettingsOperations::BundleHandle&) {
    return std::optional<std::string>("");
  };
  auto channel = computeChannel(empty);
  ASSERT_TRUE(channel);
  EXPECT_EQ(*channel, (Channel{"", ""}));
  // The container was asked for exactly once, with the group exactly as read.
  EXPECT_EQ(askedGroups, std::vector<std::string>{""});
}

// Once per process: each source of operations has its own stored value.
std::atomic<int> onceReads{0};
std::optional<SettingsOperations> onceOps;
// onceOps must be set before the first onceChannel call with this source, since this dereferences
// it.
const SettingsOperations& onceSource() { return *onceOps; }

TEST(BroadcastSettings, ComputedOnceAndALaterChangeOnDiskIsNotSeen) {
  TestApp app;
  makeComplete(app);
  Counted counted(realSettingsOperations());
  // The copy shares Counted's counters, so steps taken through onceOps show up in the checks
  // below.
  onceOps = counted.ops;

  const auto& first = onceChannel<&onceSource>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->extensionId, kExtension);

  std::filesystem::remove_all(app.app / "PlugIns");
  // Plug-ins folder and info dictionary are both gone; a fresh computation would give no settings.
  app.info({});
  const auto& second = onceChannel<&onceSource>();
  // Same stored object, not a recomputed one.
  EXPECT_EQ(&first, &second);
  ASSERT_TRUE(second);
  // Each step ran once, during the first call only.
  EXPECT_EQ(*counted.infoReads, 1);
  EXPECT_EQ(*counted.containers, 1);
  EXPECT_EQ(*counted.listings, 1);
}

std::atomic<int> slowComputations{0};
const SettingsOperations& slowSource() {
  // A function-local static, so every call returns this one operations object, built on the first
  // call.
  static const SettingsOperations ops = [] {
    auto o = fakeOperations(fullInfo(), {kExtension});
    o.infoDictionary = [] {
      ++slowComputations;
      // Long enough for the second reader to arrive while the first still computes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return std::optional<Value::Dictionary>(fullInfo());
    };
    return o;
  }();
  return ops;
}

TEST(BroadcastSettings, TwoThreadsReadingFirstAtOnceGetOneComputation) {
  std::atomic<int> ready{0};
  // Addresses of the results each thread got, compared below to show both share one stored value.
  const std::optional<Channel>* seen[2] = {};
  auto reader = [&](int i) {
    foundation::setCurrentThreadLabel("kestrel.test.reader" + std::to_string(i));
    // Each thread spins until both are ready, so both calls start about together while the first
    // is still in its 200 ms sleep.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    seen[i] = &onceChannel<&slowSource>();
  };
  std::thread a(reader, 0), b(reader, 1);
  a.join();
  b.join();
  // One computation: the second reader waited for the first instead of computing again.
  EXPECT_EQ(slowComputations, 1);
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_TRUE(*seen[0]);
  EXPECT_EQ((*seen[0])->appGroup, kGroup);
}

}  // namespace
}  // namespace kestrel::screenbroadcast
