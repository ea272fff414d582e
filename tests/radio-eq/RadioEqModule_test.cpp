/*
 * Drives RadioEqModule through a ModuleRegistry to check its surface, its argument errors, how it
 * registers its processor on the shared manager's render path, what it logs when the manager class
 * or its registration call is absent, and what its destroy hook does. The fixture's factory stores
 * the module it builds, so module and processor are set once SetUp ends. Some tests swap the
 * manager class for one that counts sharedInstance lookups in lookups, which shows when the module
 * looks the manager up. TearDown undoes any registration and reinstates the real manager class for
 * the next test.
 */
#include "modules/radio-eq/ios/RadioEqModule.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/Log.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/AudioProcessingManager.h"

namespace kestrel::radio {
namespace {

using foundation::LogCapture;
using foundation::Object;
using foundation::Runtime;
using foundation::Value;
using rtc::AudioProcessingManager;

// Expected log lines, compared as exact text including the dash.
const std::string kUnavailable =
    "[RadioEq] RTCAudioProcessingManager unavailable \u2014 radio EQ disabled";
const std::string kMissingCall =
    "[RadioEq] addRenderPreProcessor: missing \u2014 radio EQ disabled";

// Only the replacement classes below count; the real manager class does not touch it, and SetUp
// resets it to 0.
std::atomic<int> lookups{0};

// A manager class that counts lookups of its shared instance and hands out the real manager.
void registerCountingManager() {
  // The name is cleared first so the replacement is the class the module finds under it.
  Runtime::unregisterClass(rtc::kManagerClassName);
  auto& cls = Runtime::registerClass(rtc::kManagerClassName);
  cls.addClassMethod("sharedInstance", [](Object*, std::span<const Value>) {
    ++lookups;
    // Handing out the real shared manager makes any registration land on the same render path that
    // render() inspects.
    return Value(std::static_pointer_cast<Object>(AudioProcessingManager::shared()));
  });
}

// A manager whose shared instance does not answer the registration call.
void registerManagerWithoutRegistrationCall() {
  Runtime::unregisterClass(rtc::kManagerClassName);
  auto& cls = Runtime::registerClass(rtc::kManagerClassName);
  cls.addClassMethod("sharedInstance", [](Object*, std::span<const Value>) {
    ++lookups;
    // A plain Object without addRenderPreProcessor:, which leads the module into the missing-call
    // branch; it is static, so every lookup gets the same instance.
    static auto bare = std::make_shared<Object>();
    return Value(bare);
  });
}

class RadioEqModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Earlier tests may have replaced or unregistered the manager class.
    AudioProcessingManager::registerClass();
    lookups = 0;
    registry = std::make_unique<host::ModuleRegistry>(
        host::ModuleList{{"RadioEqModule", [this](std::shared_ptr<host::AppContext> context) {
                            module = std::make_shared<RadioEqModule>(std::move(context));
                            return module;
                          }}});
    // This reads module right after the registry is built, so it relies on the factory having run
    // during construction.
    processor = module->eqProcessor();
  }
  void TearDown() override {
    registry.reset();
    module.reset();
    // The processor is removed and the path released whatever the test did, so neither reaches the
    // next test.
    render().removeProcessor(processor.get());
    render().release();
    AudioProcessingManager::registerClass();
  }
  static rtc::ProcessingPath& render() { return AudioProcessingManager::shared()->renderPath(); }
  host::JsResult setEnabled(Value v) { return registry->call("RadioEq", "setEnabled", {v}); }

  std::shared_ptr<RadioEqModule> module;
  std::unique_ptr<host::ModuleRegistry> registry;
  std::shared_ptr<RadioEqProcessor> processor;
};

// Only the synchronous setEnabled is offered: the constant, the listener and the async call are
// refused, and the async refusal reaches its callback before callAsync returns.
TEST_F(RadioEqModuleTest, DefinesOnlySetEnabledAndTheDestroyHook) {
  EXPECT_EQ(registry->moduleNames(), std::vector<std::string>{"RadioEq"});
  auto r = setEnabled(false);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value.isNull());
  EXPECT_FALSE(registry->constant("RadioEq", "isSupported").ok());
  EXPECT_FALSE(registry->addListener("RadioEq", "onChange", [](auto&) {}).ok());
  bool called = false;
  registry->callAsync("RadioEq", "setEnabled", {true}, [&](host::JsResult res) {
    called = true;
    EXPECT_FALSE(res.ok());
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(processor->enabled);
}

// Each mistake comes back as an error string, with nothing logged and neither the flag nor the
// render path changed.
TEST_F(RadioEqModuleTest, WrongArgumentsAreErrorsForTheCallerAndChangeNothing) {
  LogCapture log;
  EXPECT_EQ(registry->call("RadioEq", "setEnabled", {}).error,
            "RadioEq.setEnabled: expected 1 argument, got 0");
  EXPECT_EQ(registry->call("RadioEq", "setEnabled", {true, true}).error,
            "RadioEq.setEnabled: expected 1 argument, got 2");
  EXPECT_EQ(setEnabled("yes").error,
            "RadioEq.setEnabled: argument 1 must be a Boolean, got a string");
  EXPECT_EQ(setEnabled(1).error, "RadioEq.setEnabled: argument 1 must be a Boolean, got a number");
  EXPECT_EQ(registry->call("RadioEq", "enable", {true}).error, "RadioEq.enable: no such function");
  EXPECT_EQ(registry->call("Radio", "setEnabled", {true}).error, "unknown native module \"Radio\"");
  EXPECT_FALSE(processor->enabled);
  EXPECT_FALSE(render().contains(processor.get()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RadioEqModuleTest, ManagerPresentRegistersOnceAndFalseOnlyWritesTheFlag) {
  LogCapture log;
  registerCountingManager();
  // The path may already hold other processors, so counts are compared against this starting
  // value.
  const auto others = render().processorCount();
  ASSERT_TRUE(setEnabled(true).ok());
  ASSERT_TRUE(setEnabled(true).ok());
  EXPECT_EQ(lookups, 1);  // the second call returns before any lookup
  EXPECT_EQ(render().processorCount(), others + 1);
  EXPECT_TRUE(processor->enabled);

  // Filtering through the render path; false passes audio untouched; true filters again.
  render().initialize(48000, 1);
  auto block = std::make_shared<rtc::AudioBuffer>(1, 480);
  // Sets every frame to one value and returns the first output frame; it equals the input exactly
  // only when the filter is off.
  auto run = [&](float value) {
    for (std::int64_t f = 0; f < 480; ++f) block->channel(0)[f] = value;
    render().process(block);
    return block->channel(0)[0];
  };
  EXPECT_NE(run(1000.0f), 1000.0f);
  ASSERT_TRUE(setEnabled(false).ok());
  // False keeps the processor registered and only lets audio through untouched.
  EXPECT_EQ(run(1000.0f), 1000.0f);
  EXPECT_TRUE(render().contains(processor.get()));
  ASSERT_TRUE(setEnabled(true).ok());
  EXPECT_NE(run(1000.0f), 1000.0f);
  EXPECT_EQ(render().processorCount(), others + 1);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[RadioEq] frame shape: channels=1 frames=480 rate=48000"});

  // The destroy hook removes it once, without release, and logs nothing.
  registry->teardown();
  // Removal needs one more manager lookup, taking the count from 1 to 2.
  EXPECT_EQ(lookups, 2);
  EXPECT_FALSE(render().contains(processor.get()));
  EXPECT_FALSE(processor->currentChains().empty());  // no release call reached it
  EXPECT_TRUE(processor->enabled);
  EXPECT_EQ(log.lines().size(), 1u);
}

// With no manager class, each true call logs and gives up but still sets the flag; nothing
// remembers the failure.
TEST_F(RadioEqModuleTest, ManagerAbsentLogsEachAttemptAndRegistersOnceItIsThere) {
  LogCapture log;
  AudioProcessingManager::unregisterClass();
  EXPECT_TRUE(setEnabled(true).ok());
  EXPECT_TRUE(setEnabled(true).ok());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kUnavailable, kUnavailable}));
  EXPECT_TRUE(processor->enabled);
  EXPECT_FALSE(render().contains(processor.get()));

  // Registered while the path is running: it filters from the next block.
  AudioProcessingManager::registerClass();
  render().initialize(16000, 1);
  // With the class back, the same call now registers, while the path is already initialised.
  EXPECT_TRUE(setEnabled(true).ok());
  EXPECT_TRUE(render().contains(processor.get()));
  auto block = std::make_shared<rtc::AudioBuffer>(1, 160);
  block->channel(0)[0] = 5000.0f;
  render().process(block);
  EXPECT_NE(block->channel(0)[0], 5000.0f);
  // A block of 160 frames gives 16000 Hz, just as 480 frames gives 48000 Hz.
  EXPECT_EQ(processor->currentRate(), 16000);
  EXPECT_EQ(log.lines().size(), 3u);  // plus the frame-shape line only
}

TEST_F(RadioEqModuleTest, ManagerWithoutRegistrationCallLogsTheMissingCall) {
  LogCapture log;
  registerManagerWithoutRegistrationCall();
  EXPECT_TRUE(setEnabled(true).ok());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kMissingCall});
  EXPECT_TRUE(processor->enabled);
  EXPECT_EQ(lookups, 1);
  // Destroy hook after a failed registration: no lookup, no removal, no log.
  registry->teardown();
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(log.lines().size(), 1u);
}

// Neither false nor teardown looks up the manager before any true call has registered the
// processor.
TEST_F(RadioEqModuleTest, FalseAndDestroyOnANeverEnabledModuleLookNothingUp) {
  LogCapture log;
  registerCountingManager();
  EXPECT_TRUE(setEnabled(false).ok());
  registry->teardown();
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(log.lines().empty());
}

// No fixture here, so the test registers the real class itself and removes the processor at the
// end.
TEST(RadioEqModuleLifetime, ReleasedWithoutTheDestroyHookStaysRegistered) {
  AudioProcessingManager::registerClass();
  auto& render = AudioProcessingManager::shared()->renderPath();
  std::weak_ptr<RadioEqModule> weakModule;
  std::shared_ptr<RadioEqProcessor> processor;
  {
    auto module = std::make_shared<RadioEqModule>(std::make_shared<host::AppContext>());
    weakModule = module;
    processor = module->eqProcessor();
    // The definition is copied out before the last outside reference to the module is dropped.
    auto definition = std::make_unique<host::ModuleDefinition>(module->definition());
    module.reset();
    EXPECT_FALSE(weakModule.expired());  // the definition's closures hold it
    std::array<Value, 1> on{Value(true)};
    // The function is called straight from the definition, without a registry.
    EXPECT_TRUE(definition->findFunction("setEnabled")->body(on).ok());
  }
  EXPECT_TRUE(weakModule.expired());
  // The module is gone, yet its processor stays on the path because no destroy hook ran.
  EXPECT_TRUE(render.contains(processor.get()));
  EXPECT_TRUE(processor->enabled);
  render.removeProcessor(processor.get());
}

}  // namespace
}  // namespace kestrel::radio
