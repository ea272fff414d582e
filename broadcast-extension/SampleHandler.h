// The principal class of the KestrelBroadcast extension ("SampleHandler").
//
// For one broadcast it announces the start, finds the frame socket, connects to the app (at once,
// then every 250 ms, until a failed attempt comes later than 20 s after the start), hands the
// connection to a sample uploader and offers it every video frame whose presentation time lies at
// least 0.05 s after the last frame the uploader accepted. The broadcast ends when the service
// reports it finished (stopped notification, socket closed) or when the handler ends it itself
// with an end reason, once.
//
// Threads: the broadcast service calls broadcastStarted, processSampleBuffer (one call at a
// time) and broadcastFinished on its thread; connection attempts and attach run on the serial
// queue "kestrel.broadcast.connect"; the connection's onClose comes on its socket thread. `lock_`
// guards uploader_, connection_, finished_ and tornDown_ and is held only to read or swap them.
//
// The platform operations (connection attempts, clock, timers, the channel's posts, socket path
// and messages) come in through SampleHandlerEnvironment, so tests run the logic with fakes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broadcast-extension/BroadcastChannel.h"
#include "platform/coremedia/SampleBuffer.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/replaykit/BroadcastSampleHandler.h"

namespace kestrel {

// The handler's view of the uploader of one connection.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // SampleUploader::send: true when the frame was taken.
  virtual bool send(const coremedia::SampleBuffer& sampleBuffer) = 0;
};

// The handler's view of one connection to the app's frame socket (SocketConnection).
class FrameConnection {
 public:
  virtual ~FrameConnection() = default;
  // A new uploader over this connection (it installs its own callbacks there).
  virtual std::shared_ptr<FrameSender> makeUploader() = 0;
  // Sets the callback for the app's end closing (at most once, on the socket thread).
  virtual void setOnClose(std::function<void()> onClose) = 0;
  virtual void open() = 0;
  virtual void close() = 0;
};

struct SampleHandlerEnvironment {
  // One connection attempt to the socket path; null when it fails.
  std::function<std::shared_ptr<FrameConnection>(const std::string& path)> connect;
  std::shared_ptr<dispatch::WallClock> clock;
  std::shared_ptr<dispatch::TimerFactory> timers;
  std::function<void(BroadcastChannel::Event)> post;
  std::function<std::optional<std::string>()> socketPath;
  std::function<std::string(BroadcastChannel::EndReason)> message;

  // The real ones: SocketConnection and SampleUploader, the system clock and timers, and
  // BroadcastChannel.
  static SampleHandlerEnvironment system();
};

class SampleHandler final : public replaykit::BroadcastSampleHandler {
 public:
  static std::shared_ptr<SampleHandler> create(
      SampleHandlerEnvironment environment = SampleHandlerEnvironment::system());
  // Registers "SampleHandler" (a subclass of RPBroadcastSampleHandler) in the object runtime with
  // a factory that makes a handler with the real environment. Safe to call more than once.
  static void registerClass();
  static const foundation::Class& runtimeClass();
  const foundation::Class& objectClass() const override { return runtimeClass(); }

  void broadcastStarted(const std::optional<foundation::Value::Dictionary>& setupInfo) override;
  void broadcastFinished() override;
  void processSampleBuffer(const coremedia::SampleBuffer& sampleBuffer,
                           coremedia::SampleBufferType type) override;

  // The retry interval of the connection attempts, 250 ms.
  static dispatch::Nanoseconds connectRetry();
  // Seconds after the start after which a failed attempt ends the broadcast.
  static constexpr double connectDeadlineSeconds = 20.0;
  // Smallest spacing, in presentation time, of the frames offered to the uploader.
  static constexpr double minimumFrameSpacing = 0.05;

  // Made only through create(): its callbacks need the handler held by a shared_ptr. Only the
  // class can make a Token, so this constructor is out of reach everywhere else.
  class Token {
    friend class SampleHandler;
    explicit Token() = default;
  };
  SampleHandler(Token, SampleHandlerEnvironment environment);

 private:
  void connect(const std::string& path);
  void tick(const std::string& path, const std::shared_ptr<dispatch::TimerSource>& timer,
            dispatch::Date deadline);
  void attach(const std::shared_ptr<FrameConnection>& connection);
  void finish(BroadcastChannel::EndReason reason);
  void teardown();
  std::weak_ptr<SampleHandler> weakSelf();

  SampleHandlerEnvironment env_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::mutex lock_;
  std::shared_ptr<FrameSender> uploader_;                // lock_
  std::shared_ptr<FrameConnection> connection_;          // lock_
  std::shared_ptr<dispatch::TimerSource> connectTimer_;  // set once by connect(), before resume
  coremedia::CMTime lastFrame_ = coremedia::kCMTimeInvalid;  // the sample-buffer callback only
  bool finished_ = false;                                // lock_
  // Set by teardown: a connection that a running attempt completes afterwards is closed, not
  // kept, so it cannot outlive the broadcast.
  bool tornDown_ = false;  // lock_
};

// Registers the extension's classes by name; the extension's main calls it first.
void registerExtensionClasses();

}  // namespace kestrel
