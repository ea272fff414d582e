// The media client's launch subscriber: at launch, the manager class is there to be found by
// name and its processing module is in the engine settings.
#include "platform/rtc/LaunchSubscriber.h"

#include <gtest/gtest.h>

#include "platform/host/SubscriberManager.h"
#include "platform/rtc/AudioProcessingManager.h"
#include "platform/rtc/EngineSettings.h"
#include "platform/uikit/Application.h"

namespace kestrel::rtc {
namespace {

TEST(LaunchSubscriber, HandsTheProcessingModuleToTheEngineSettingsAtLaunch) {
  AudioProcessingManager::unregisterClass();
  EngineSettings::shared().setAudioProcessingModule(nullptr);
  host::SubscriberManager manager;
  manager.registerSubscriber(std::make_shared<LaunchSubscriber>());

  EXPECT_TRUE(manager.didFinishLaunching(uikit::Application::shared(), std::nullopt));
  EXPECT_EQ(EngineSettings::shared().audioProcessingModule(), AudioProcessingManager::shared());
  const foundation::Class* cls = foundation::Runtime::classNamed(kManagerClassName);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->perform(kSharedInstanceSelector).asObject(), AudioProcessingManager::shared());
  // It is no URL or activity handler.
  EXPECT_FALSE(manager.openURL(uikit::Application::shared(), "kestrel://x", {}));
}

}  // namespace
}  // namespace kestrel::rtc
