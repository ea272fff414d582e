/*
 * Tests of the audio processing path. AudioBuffer gives its counts by key and its samples through
 * a class method. ProcessingPath calls its processors by selector in the order they were
 * registered and initialises a late registration at once while holding its lock.
 * AudioProcessingManager is reached through the runtime by class name. SpyProcessor's class,
 * registered once, answers the initialise, process and release selectors and logs each call, so
 * tests can compare call sequences.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/foundation/ThreadLabel.h"
#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/AudioProcessingManager.h"

namespace kestrel::rtc {
namespace {

using foundation::Object;
using foundation::Runtime;
using foundation::Value;

// A processor answering the three calls by name; records them and adds `add` to every sample.
class SpyProcessor final : public Object {
 public:
  explicit SpyProcessor(float add_) : add(add_) {}
  float add;
  std::vector<std::string> calls;
  std::string initThread;
  // Runs inside the initialise call, letting a test act while the path still holds its lock.
  std::function<void()> onInitialize;

  const foundation::Class& objectClass() const override {
    // A function-local static registers the class once, on the first call; every spy shares it.
    static const foundation::Class& cls = []() -> const foundation::Class& {
      auto& c = Runtime::registerClass("TestSpyProcessor");
      c.addMethod(std::string(kInitializeSelector), [](Object* self, std::span<const Value> a) {
        auto* spy = static_cast<SpyProcessor*>(self);
        // Logs the rate and channel count, e.g. "init 48000 1".
        spy->calls.push_back("init " + a[0].describe() + " " + a[1].describe());
        spy->initThread = foundation::currentThreadLabel();
        if (spy->onInitialize) spy->onInitialize();
        return Value{};
      });
      c.addMethod(std::string(kProcessSelector), [](Object* self, std::span<const Value> a) {
        auto* spy = static_cast<SpyProcessor*>(self);
        auto block = a[0].asObject();
        // The spy sees the block only as an Object, so it reads the frame count by key and finds
        // the samples through the block's class. It changes only channel 0: x*2 + add.
        auto frames = *block->valueForKey(kFramesKey).asInteger();
        auto samples =
            block->objectClass().implementation<SamplesForChannel>(kSamplesForChannelSelector);
        for (std::int64_t f = 0; f < frames; ++f)
          samples(*block, 0)[f] = samples(*block, 0)[f] * 2 + spy->add;
        spy->calls.push_back("process");
        return Value{};
      });
      c.addMethod(std::string(kReleaseSelector), [](Object* self, std::span<const Value>) {
        static_cast<SpyProcessor*>(self)->calls.push_back("release");
        return Value{};
      });
      return c;
    }();
    return cls;
  }
};

TEST(AudioBuffer, CountsByKeyAndSamplesThroughItsClass) {
  AudioBuffer block(2, 441);
  EXPECT_EQ(block.valueForKey("channels"), Value(2));
  EXPECT_EQ(block.valueForKey("frames"), Value(441));
  // A key the buffer does not know gives a null Value.
  EXPECT_TRUE(block.valueForKey("rate").isNull());
  EXPECT_EQ(block.objectClass().name(), "RTCAudioBuffer");
  auto samples = block.objectClass().implementation<SamplesForChannel>(kSamplesForChannelSelector);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples(block, 1), block.channel(1));
  // Channel indices outside 0..channels-1 give nullptr.
  EXPECT_EQ(samples(block, 2), nullptr);
  EXPECT_EQ(samples(block, -1), nullptr);
}

TEST(ProcessingPath, RunsProcessorsInOrderAndFollowsTheRegistrationRules) {
  ProcessingPath path;
  auto first = std::make_shared<SpyProcessor>(1.0f);
  auto second = std::make_shared<SpyProcessor>(10.0f);
  path.addProcessor(first);
  EXPECT_TRUE(first->calls.empty());  // not initialised yet: no call
  path.initialize(48000, 1);
  foundation::setCurrentThreadLabel("kestrel.test.registering");
  path.addProcessor(second);  // initialised: initialise at once, on this thread
  EXPECT_EQ(second->calls, std::vector<std::string>{"init 48000 1"});
  EXPECT_EQ(second->initThread, "kestrel.test.registering");

  auto block = std::make_shared<AudioBuffer>(1, 480);
  block->channel(0)[0] = 3.0f;
  path.process(block);
  // 3 becomes 3*2+1 = 7 in the first spy, then 7*2+10 = 24 in the second.
  EXPECT_EQ(block->channel(0)[0], (3.0f * 2 + 1) * 2 + 10);  // first, then second, same block

  // The path is already initialised, so this second registration initialises first again at once.
  path.addProcessor(first);  // the same object twice: called twice
  EXPECT_EQ(path.processorCount(), 3u);
  path.removeProcessor(first.get());
  // Removal drops every entry for the object: 3 becomes 1.
  EXPECT_EQ(path.processorCount(), 1u);
  EXPECT_EQ(first->calls, (std::vector<std::string>{"init 48000 1", "process", "init 48000 1"}));
  path.release();
  EXPECT_FALSE(path.isInitialized());
  // Release goes only to the processors still registered.
  EXPECT_EQ(second->calls.back(), "release");
  EXPECT_EQ(first->calls.back(), "init 48000 1");  // removal called no release
}

TEST(ProcessingPath, RegistrationInitialisesInsideThePathsLock) {
  ProcessingPath path;
  path.initialize(16000, 2);
  auto spy = std::make_shared<SpyProcessor>(0.0f);
  std::atomic<bool> otherGotIn{false};
  std::thread other;
  spy->onInitialize = [&] {
    // This thread is started from inside initialise, while addProcessor holds the lock.
    other = std::thread([&] {
      foundation::setCurrentThreadLabel("kestrel.test.audio");
      path.processorCount();  // waits for the lock
      otherGotIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherGotIn);  // cannot have passed while we hold the lock
  };
  path.addProcessor(spy);
  // The thread is joined only after addProcessor has returned, and with it the lock.
  other.join();
  EXPECT_TRUE(otherGotIn);
}

TEST(AudioProcessingManager, FoundByNameAndRemovable) {
  AudioProcessingManager::registerClass();
  const auto* cls = Runtime::classNamed("RTCAudioProcessingManager");
  ASSERT_NE(cls, nullptr);
  ASSERT_TRUE(cls->respondsTo("sharedInstance"));
  // The class answers sharedInstance with the same object that shared() returns.
  auto manager = cls->perform("sharedInstance").asObject();
  ASSERT_EQ(manager, AudioProcessingManager::shared());
  EXPECT_TRUE(manager->respondsToSelector("addRenderPreProcessor:"));
  EXPECT_TRUE(manager->respondsToSelector("removeRenderPreProcessor:"));
  auto spy = std::make_shared<SpyProcessor>(0.0f);
  std::array<Value, 1> arg{Value(std::static_pointer_cast<Object>(spy))};
  manager->perform("addRenderPreProcessor:", arg);
  EXPECT_TRUE(AudioProcessingManager::shared()->renderPath().contains(spy.get()));
  // The same selectors that add a processor also remove it from the render path.
  manager->perform("removeRenderPreProcessor:", arg);
  EXPECT_FALSE(AudioProcessingManager::shared()->renderPath().contains(spy.get()));

  AudioProcessingManager::unregisterClass();
  EXPECT_EQ(Runtime::classNamed("RTCAudioProcessingManager"), nullptr);
  AudioProcessingManager::registerClass();
  EXPECT_NE(Runtime::classNamed("RTCAudioProcessingManager"), nullptr);
  // After registering again, the existing manager still answers the selector.
  EXPECT_TRUE(manager->respondsToSelector("addRenderPreProcessor:"));
}

}  // namespace
}  // namespace kestrel::rtc
