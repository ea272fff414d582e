// The broadcast sample handler (RPBroadcastSampleHandler): the base class of a broadcast upload
// extension's principal class. The broadcast service (the extension host, ExtensionHost.h) makes
// one instance per broadcast and calls broadcastStarted, processSampleBuffer once per sample and
// broadcastFinished when the user stops the broadcast. A subclass ends the broadcast itself with
// finishBroadcastWithError, which hands the error to the service.
//
// Threads: the service calls the callbacks on its own thread, one at a time.
// finishBroadcastWithError may be called from any thread; only its first call counts for the
// host, which ends the broadcast with it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/coremedia/SampleBuffer.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace kestrel::replaykit {

// RPRecordingErrorDomain.
inline constexpr std::string_view recordingErrorDomain = "RPRecordingErrorDomain";

using coremedia::SampleBufferType;

class BroadcastSampleHandler : public foundation::Object {
 public:
  // The runtime class "RPBroadcastSampleHandler"; principal classes register as its subclasses.
  static foundation::Class& runtimeClass();
  const foundation::Class& objectClass() const override { return runtimeClass(); }

  // The service's callbacks; the base class does nothing in any of them.
  virtual void broadcastStarted(const std::optional<foundation::Value::Dictionary>& setupInfo);
  virtual void broadcastPaused();
  virtual void broadcastResumed();
  virtual void broadcastFinished();
  virtual void processSampleBuffer(const coremedia::SampleBuffer& sampleBuffer, SampleBufferType type);

  // Ends the broadcast with the error (its localized description is the user-facing reason).
  void finishBroadcastWithError(const foundation::Error& error);

  // Service side: who receives finishBroadcastWithError. Set before broadcastStarted.
  using FinishHandler = std::function<void(const foundation::Error& error)>;
  void setFinishHandler(FinishHandler handler);

 private:
  std::mutex mutex_;
  FinishHandler finishHandler_;  // guarded by mutex_
};

}  // namespace kestrel::replaykit
