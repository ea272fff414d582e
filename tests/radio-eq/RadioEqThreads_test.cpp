#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modules/radio-eq/ios/RadioEqModule.h"
#include "platform/foundation/ThreadLabel.h"
#include "platform/host/ModuleRegistry.h"
#include "platform/rtc/AudioBuffer.h"
#include "platform/rtc/AudioProcessingManager.h"

namespace kestrel::radio {
namespace {

using rtc::AudioProcessingManager;

// "setEnabled" switches on the JavaScript thread while the render path filters on the audio
// thread; the destroy hook then unregisters while blocks are still being processed.
TEST(RadioEqThreads, SwitchingWhileTheRenderPathRuns) {
  AudioProcessingManager::registerClass();
  auto& render = AudioProcessingManager::shared()->renderPath();
  std::shared_ptr<RadioEqModule> module;
  host::ModuleRegistry registry({{"RadioEqModule", [&](std::shared_ptr<host::AppContext> c) {
                                    module = std::make_shared<RadioEqModule>(std::move(c));
                                    return module;
                                  }}});
  render.initialize(48000, 2);

  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::atomic<long> filtered{0};
  std::thread audio([&] {
    foundation::setCurrentThreadLabel("kestrel.test.audio");
    auto block = std::make_shared<rtc::AudioBuffer>(2, 480);
    while (!stop) {
      for (std::int64_t c = 0; c < 2; ++c)
        for (std::int64_t f = 0; f < 480; ++f) block->channel(c)[f] = 1000.0f;
      render.process(block);
      if (block->channel(0)[0] != 1000.0f) ++filtered;
      ++blocks;
    }
  });

  foundation::setCurrentThreadLabel("kestrel.test.js");
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(registry.call("RadioEq", "setEnabled", {i % 2 == 0}).ok());
  ASSERT_TRUE(registry.call("RadioEq", "setEnabled", {true}).ok());
  // Wait (generously) until the audio thread has filtered with the flag on.
  for (int i = 0; i < 10000 && filtered == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  registry.teardown();
  const long afterDetach = filtered.load();
  const long blocksAtDetach = blocks.load();
  for (int i = 0; i < 10000 && blocks < blocksAtDetach + 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  audio.join();
  render.release();

  EXPECT_GT(afterDetach, 0);
  // Once the destroy hook returned, the processor is no longer called: at most the block in
  // flight at that moment was filtered.
  EXPECT_LE(filtered.load(), afterDetach + 1);
  EXPECT_FALSE(render.contains(module->eqProcessor().get()));
}

}  // namespace
}  // namespace kestrel::radio
