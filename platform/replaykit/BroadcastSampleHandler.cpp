/*
 * Gives the sample handler's callbacks empty bodies for subclasses to override, and passes
 * finishBroadcastWithError on to the finish handler the service set.
 */
#include "platform/replaykit/BroadcastSampleHandler.h"

namespace kestrel::replaykit {

foundation::Class& BroadcastSampleHandler::runtimeClass() {
  static foundation::Class& cls = foundation::Runtime::registerClass("RPBroadcastSampleHandler");
  return cls;
}

void BroadcastSampleHandler::broadcastStarted(const std::optional<foundation::Value::Dictionary>&) {}
void BroadcastSampleHandler::broadcastPaused() {}
void BroadcastSampleHandler::broadcastResumed() {}
void BroadcastSampleHandler::broadcastFinished() {}
void BroadcastSampleHandler::processSampleBuffer(const coremedia::SampleBuffer&, SampleBufferType) {}

void BroadcastSampleHandler::finishBroadcastWithError(const foundation::Error& error) {
  FinishHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = finishHandler_;
  }
  if (handler) handler(error);
}

void BroadcastSampleHandler::setFinishHandler(FinishHandler handler) {
  std::lock_guard lock(mutex_);
  finishHandler_ = std::move(handler);
}

}  // namespace kestrel::replaykit
