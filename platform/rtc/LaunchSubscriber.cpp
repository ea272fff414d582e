/*
 * Defines the engine settings' lock-guarded accessors and the launch hook. The hook registers the
 * manager's class, then stores the shared manager as the audio-processing module.
 */
#include "platform/rtc/LaunchSubscriber.h"

#include "platform/rtc/AudioProcessingManager.h"
#include "platform/rtc/EngineSettings.h"

namespace kestrel::rtc {

EngineSettings& EngineSettings::shared() {
  // A function-local static: built on first use, with thread-safe initialisation.
  static EngineSettings settings;
  return settings;
}

std::shared_ptr<foundation::Object> EngineSettings::audioProcessingModule() const {
  std::lock_guard lock(mutex_);
  return audioProcessingModule_;
}

void EngineSettings::setAudioProcessingModule(std::shared_ptr<foundation::Object> module) {
  std::lock_guard lock(mutex_);
  audioProcessingModule_ = std::move(module);
}

bool LaunchSubscriber::didFinishLaunching(uikit::Application&, const uikit::LaunchOptions&) {
  AudioProcessingManager::registerClass();
  // Replaces any module set before.
  EngineSettings::shared().setAudioProcessingModule(AudioProcessingManager::shared());
  return true;
}

}  // namespace kestrel::rtc
