// The media client's application-delegate subscriber. At launch it makes the client's audio
// processing available (the "RTCAudioProcessingManager" class that modules look up by name) and
// hands its audio-processing module, the process-wide manager, to the engine settings, so that
// the engine the client builds later runs the registered audio processors. It answers true for
// the launch and takes no URLs or activities.
//
// Threads: main thread, as every subscriber.
#pragma once

#include "platform/host/AppDelegateSubscriber.h"

namespace kestrel::rtc {

class LaunchSubscriber final : public host::AppDelegateSubscriber {
 public:
  bool didFinishLaunching(uikit::Application& app, const uikit::LaunchOptions& options) override;
};

}  // namespace kestrel::rtc
