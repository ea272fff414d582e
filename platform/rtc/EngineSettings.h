// The media client's settings for the WebRTC engine that it builds later: which audio-processing
// module the engine runs its audio through. Set at launch by the media client's launch
// subscriber (LaunchSubscriber.h); read when an engine is built.
//
// Threads: any thread; guarded by a lock. Ownership: holds the module strongly for the process.
#pragma once

#include <memory>
#include <mutex>

#include "platform/foundation/Object.h"

namespace kestrel::rtc {

class EngineSettings {
 public:
  static EngineSettings& shared();

  // The audio-processing module for engines built from now on; null when none was handed over.
  std::shared_ptr<foundation::Object> audioProcessingModule() const;
  void setAudioProcessingModule(std::shared_ptr<foundation::Object> module);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<foundation::Object> audioProcessingModule_;
};

}  // namespace kestrel::rtc
