// The module against the real Darwin notification centre, and deliveries racing its hooks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "modules/screen-broadcast/ios/ScreenBroadcastModule.h"
#include "platform/foundation/DarwinNotificationCenter.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/host/ModuleRegistry.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using foundation::DarwinNotificationCenter;
using foundation::Value;
using screenbroadcast::Channel;

const std::optional<Channel>& settings() {
  static const std::optional<Channel> c = Channel{"group.race", "com.example.race.Broadcast"};
  return c;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

class RealCentre : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ksbcXXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    centre = std::make_unique<DarwinNotificationCenter>(dir);
  }
  void TearDown() override {
    centre.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScreenBroadcastModule::Environment environment() {
    ScreenBroadcastModule::Environment env;
    env.channel = &settings;
    env.addObserver = [c = centre.get()](const void* o, DarwinNotificationCenter::Callback cb,
                                         std::string name) { c->addObserver(o, cb, std::move(name)); };
    env.removeEveryObserver = [c = centre.get()](const void* o) { c->removeEveryObserver(o); };
    return env;
  }
  host::ModuleList list() {
    auto env = environment();
    return {{"ScreenBroadcastModule", [env](std::shared_ptr<host::AppContext> c) {
               return std::shared_ptr<host::Module>(
                   std::make_shared<ScreenBroadcastModule>(std::move(c), env));
             }}};
  }

  std::filesystem::path dir;
  std::unique_ptr<DarwinNotificationCenter> centre;
};

TEST_F(RealCentre, PostedNotificationsBecomeEventsOnTheCentresThread) {
  host::ModuleRegistry registry(list());
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::string> threads;
  auto record = [&](const std::string& name) {
    return [&, name](const Value::Dictionary& body) {
      std::lock_guard lock(mutex);
      seen.push_back(body.empty() ? name : name + " with payload");
      threads.push_back(foundation::currentThreadLabel());
    };
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  auto a = registry.addListener("ScreenBroadcast", "onBroadcastStarted", record("started"));
  auto b = registry.addListener("ScreenBroadcast", "onBroadcastStopped", record("stopped"));

  centre->postNotification("group.other.broadcast.started");
  centre->postNotification("group.race.broadcast.started");
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  centre->postNotification("group.race.broadcast.stopped");
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(threads, (std::vector<std::string>{"kestrel.notify.receive", "kestrel.notify.receive"}));
  }

  registry.removeListener(a.value.asInteger().value());
  registry.removeListener(b.value.asInteger().value());  // the module stops observing
  centre->postNotification("group.race.broadcast.started");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 2u);

  // Observing again, then torn down: nothing reaches the module afterwards.
  registry.addListener("ScreenBroadcast", "onBroadcastStarted", record("started"));
  centre->postNotification("group.race.broadcast.started");
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  registry.teardown();
  centre->postNotification("group.race.broadcast.started");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 3u);
}

TEST_F(RealCentre, DeliveriesRacingTheObservingHooksAndDestruction) {
  std::atomic<bool> posting{true};
  std::atomic<int> posts{0};
  std::thread poster([&] {
    foundation::setCurrentThreadLabel("kestrel.test.poster");
    while (posting) {
      posts += 2;  // counted before they go out, so no event can be ahead of its count
      centre->postNotification("group.race.broadcast.started");
      centre->postNotification("group.race.broadcast.stopped");
      std::this_thread::sleep_for(100us);
    }
  });

  // The module's registrations in the centre, as it makes and removes them (one module at a
  // time: each round's is gone before the next is made).
  std::mutex registrationsMutex;
  int registrations = 0;
  auto registered = [&] {
    std::lock_guard lock(registrationsMutex);
    return registrations;
  };
  auto env = environment();
  env.addObserver = [&, add = env.addObserver](const void* o, DarwinNotificationCenter::Callback cb,
                                              std::string name) {
    add(o, cb, std::move(name));
    std::lock_guard lock(registrationsMutex);
    ++registrations;
  };
  env.removeEveryObserver = [&, remove = env.removeEveryObserver](const void* o) {
    remove(o);
    std::lock_guard lock(registrationsMutex);
    registrations = 0;
  };

  constexpr int rounds = 20;
  std::array<std::atomic<int>, rounds> events{};
  std::array<int, rounds> eventsAtRelease{};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto context = std::make_shared<host::AppContext>();
    context->setEventHandler([&events, round](const host::Module&, std::string_view,
                                              const Value::Dictionary&) { ++events[round]; });
    auto module = std::make_shared<ScreenBroadcastModule>(context, env);
    std::weak_ptr<ScreenBroadcastModule> gone = module;
    auto d = module->definition();
    auto start = d.startObservingHooks()[0].run;
    auto stop = d.stopObservingHooks()[0].run;
    // Two framework threads toggling observation at once, while deliveries come in.
    auto toggle = [&](int n) {
      foundation::setCurrentThreadLabel("kestrel.test.hooks" + std::to_string(n));
      for (int i = 0; i < 30; ++i) {
        start();
        std::this_thread::sleep_for(200us);
        stop();
      }
    };
    std::thread t1(toggle, 1), t2(toggle, 2);
    t1.join();
    t2.join();
    // Each thread stopped last, so however the calls interleaved nothing stays registered...
    EXPECT_EQ(registered(), 0);
    start();
    // ...and observing again registers both names once and brings the posts in as events.
    EXPECT_EQ(registered(), 2);
    if (!eventually([&] { return events[round].load() > 0; })) {
      ADD_FAILURE() << "no event while observing";
      break;
    }
    // Released on another thread while still observing and receiving.
    std::thread releaser([m = std::move(module), def = std::move(d), s = std::move(start),
                          p = std::move(stop)]() mutable {
      foundation::setCurrentThreadLabel("kestrel.test.release");
      std::this_thread::sleep_for(1ms);
      s = nullptr;
      p = nullptr;
      def = host::ModuleDefinition("gone");
      m.reset();
    });
    releaser.join();
    // A delivery under way holds the module to its end, so the last reference may go there;
    // either way the destruction removes its registrations, and its count is final from then on.
    if (!eventually([&] { return gone.expired() && registered() == 0; })) {
      ADD_FAILURE() << "the released module is still registered";
      break;
    }
    eventsAtRelease[round] = events[round].load();
  }
  std::this_thread::sleep_for(50ms);  // deliveries still in flight would land here
  posting = false;
  poster.join();
  std::this_thread::sleep_for(50ms);

  // No event reaches a module after it has gone (ThreadSanitizer and AddressSanitizer judge the
  // races and the storage), and no post gives more than one event.
  int total = 0;
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(events[round].load(), eventsAtRelease[round]) << round;
    total += events[round].load();
  }
  EXPECT_LE(total, posts.load());
}

}  // namespace
}  // namespace kestrel
