// The channel against the real bundle, container and notification centre, in one process whose
// app-group identifier is fixed by this test's first use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "broadcast-extension/BroadcastChannel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "tests/bundle/TempDir.h"

namespace kestrel::BroadcastChannel {
namespace {

namespace fs = std::filesystem;
using foundation::Value;
using namespace std::chrono_literals;

void writeBundle(const fs::path& dir, Value::Dictionary info, Value::Array groups) {
  fs::create_directories(dir);
  auto write = [](const fs::path& file, const Value& v) {
    auto bytes = foundation::serializePropertyList(v, foundation::PropertyListFormat::xml);
    ASSERT_TRUE(bytes);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  };
  write(dir / "Info.plist", Value(std::move(info)));
  write(dir / "Entitlements.plist",
        Value(Value::Dictionary{{"com.apple.security.application-groups", Value(std::move(groups))}}));
}

TEST(BroadcastChannelProcess, KeyReadOnceContainerAnsweredAnewPostsWithoutContainer) {
  testing::TempDir dir;
  ::setenv("KESTREL_DEVICE_ROOT", (dir.path() / "dev").c_str(), 1);

  // The observing side: another registration in the same device root.
  std::mutex m;
  std::vector<std::string> seen;
  static int observer;
  auto& center = foundation::DarwinNotificationCenter::shared();
  for (const char* name : {"group.once.broadcast.started", "group.once.broadcast.stopped"})
    ASSERT_TRUE(center.addObserver(&observer,
                                   [&](foundation::DarwinNotificationCenter&, const void*,
                                       std::string_view n, const void*, const Value::Dictionary*) {
                                     std::lock_guard lock(m);
                                     seen.emplace_back(n);
                                   },
                                   name));
  auto seenCount = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  auto waitSeen = [&](std::size_t n) {
    for (int i = 0; i < 2000 && seenCount() < n; ++i) std::this_thread::sleep_for(5ms);
    return seenCount() >= n;
  };

  // A group that the bundle is not granted: no container, yet both notifications go out.
  writeBundle(dir.path() / "a", {{"RTCAppGroupIdentifier", Value("group.once")}}, {});
  foundation::Bundle::setMainBundlePath(dir.path() / "a");
  post(Event::started);
  post(Event::stopped);
  EXPECT_FALSE(socketPath());
  ASSERT_TRUE(waitSeen(2));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"group.once.broadcast.started",
                                              "group.once.broadcast.stopped"}));
  }

  // The configuration changes: the key is not read again, while the container is asked anew.
  writeBundle(dir.path() / "b", {{"RTCAppGroupIdentifier", Value("group.other")}},
              {Value("group.once"), Value("group.other")});
  foundation::Bundle::setMainBundlePath(dir.path() / "b");
  ASSERT_EQ(appGroup(), "group.once");
  auto path = socketPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir.path() / "dev" / "AppGroups" / "group.once").string() + "/rtc_SSFD");
  EXPECT_TRUE(fs::is_directory(dir.path() / "dev" / "AppGroups" / "group.once"));
  post(Event::started);
  ASSERT_TRUE(waitSeen(3));

  // Many threads asking at once all see the one value.
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (appGroup() == std::optional<std::string>("group.once")) ++same;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8);

  center.removeEveryObserver(&observer);
  foundation::Bundle::setMainBundlePath(std::nullopt);
}

}  // namespace
}  // namespace kestrel::BroadcastChannel
