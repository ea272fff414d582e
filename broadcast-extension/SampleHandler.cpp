/*
 * Runs one broadcast in the extension: broadcastStarted posts the start and finds the socket path,
 * connect starts a repeating timer on queue_ whose ticks each try one connection, and attach keeps
 * the first connection that succeeds together with its uploader. processSampleBuffer then offers
 * video frames to that uploader, spaced in presentation time. finish (an end reason, reported once
 * as an error) and broadcastFinished (the service's end) both go through teardown, which cancels
 * the timer and closes the connection. The two adapter classes wrap SocketConnection and
 * SampleUploader behind the interfaces the handler uses, so the same logic runs with the fakes of
 * a test environment.
 */
#include "broadcast-extension/SampleHandler.h"

#include "broadcast-extension/SampleUploader.h"
#include "broadcast-extension/SocketConnection.h"

namespace kestrel {
namespace {

using BroadcastChannel::EndReason;
using BroadcastChannel::Event;

// A null uploader refuses every frame, so the handler's spacing state stays unchanged.
class SocketUploader final : public FrameSender {
 public:
  explicit SocketUploader(std::shared_ptr<SampleUploader> uploader) : uploader_(std::move(uploader)) {}
  bool send(const coremedia::SampleBuffer& sampleBuffer) override {
    return uploader_ && uploader_->send(sampleBuffer);
  }

 private:
  std::shared_ptr<SampleUploader> uploader_;
};

class SocketFrameConnection final : public FrameConnection {
 public:
  explicit SocketFrameConnection(std::shared_ptr<SocketConnection> connection)
      : connection_(std::move(connection)) {}
  // Each call makes a new SampleUploader on the same connection; attach calls it once per
  // connection.
  std::shared_ptr<FrameSender> makeUploader() override {
    return std::make_shared<SocketUploader>(SampleUploader::create(connection_));
  }
  // Replaces any earlier callback rather than adding to it.
  void setOnClose(std::function<void()> onClose) override { connection_->onClose = std::move(onClose); }
  void open() override { connection_->open(); }
  void close() override { connection_->close(); }

 private:
  std::shared_ptr<SocketConnection> connection_;
};

}  // namespace

SampleHandlerEnvironment SampleHandlerEnvironment::system() {
  SampleHandlerEnvironment env;
  // Each call is one attempt: a failed connect gives null, which tick treats as a failed attempt
  // to retry.
  env.connect = [](const std::string& path) -> std::shared_ptr<FrameConnection> {
    auto connection = SocketConnection::connect(path);
    if (!connection) return nullptr;
    return std::make_shared<SocketFrameConnection>(std::move(connection));
  };
  env.clock = dispatch::SystemWallClock::shared();
  env.timers = dispatch::SystemTimerFactory::shared();
  env.post = [](Event event) { BroadcastChannel::post(event); };
  env.socketPath = [] { return BroadcastChannel::socketPath(); };
  env.message = [](EndReason reason) { return BroadcastChannel::message(reason); };
  return env;
}

dispatch::Nanoseconds SampleHandler::connectRetry() {
  // Made once, at the first call; the timer below uses it as its repeat interval.
  static const dispatch::Nanoseconds retry = std::chrono::milliseconds(250);
  return retry;
}

const foundation::Class& SampleHandler::runtimeClass() {
  // The class is registered once, by the first caller, as a subclass of the broadcast sample
  // handler; later calls return the same class. Its factory builds handlers through create() with
  // the system environment.
  static foundation::Class& cls = [] () -> foundation::Class& {
    auto& c = foundation::Runtime::registerClass("SampleHandler",
                                                 &replaykit::BroadcastSampleHandler::runtimeClass());
    c.setFactory([] { return SampleHandler::create(); });
    return c;
  }();
  return cls;
}

void SampleHandler::registerClass() { runtimeClass(); }

void registerExtensionClasses() { SampleHandler::registerClass(); }

std::shared_ptr<SampleHandler> SampleHandler::create(SampleHandlerEnvironment environment) {
  // Token can only be made inside the class, so create() is the only way to build a handler, and
  // so every handler is owned by a shared_ptr.
  return std::make_shared<SampleHandler>(Token{}, std::move(environment));
}

SampleHandler::SampleHandler(Token, SampleHandlerEnvironment environment)
    : env_(std::move(environment)),
      queue_(dispatch::SerialQueue::create("kestrel.broadcast.connect")) {}

std::weak_ptr<SampleHandler> SampleHandler::weakSelf() {
  // shared_from_this needs the handler to be owned by a shared_ptr, which create() guarantees. The
  // callbacks capture this weak pointer so they do not keep the handler alive.
  return std::static_pointer_cast<SampleHandler>(shared_from_this());
}

void SampleHandler::broadcastStarted(const std::optional<foundation::Value::Dictionary>&) {
  env_.post(Event::started);  // first, before the socket path is looked at
  auto path = env_.socketPath();
  // Without a socket path there is nothing to connect to, so the broadcast ends as unavailable at
  // once.
  if (!path) {
    finish(EndReason::unavailable);
    return;
  }
  connect(*path);
}

void SampleHandler::connect(const std::string& path) {
  // The deadline is fixed once from the start of connecting: now plus 20 s.
  const dispatch::Date deadline = dispatch::addingSeconds(env_.clock->now(), connectDeadlineSeconds);
  auto timer = env_.timers->makeTimer(queue_);
  // If no timer can be made, no attempt is ever scheduled, so the broadcast ends as unavailable.
  if (!timer) {
    finish(EndReason::unavailable);
    return;
  }
  // Zero start and zero leeway: the first attempt runs at once, then one every 250 ms.
  timer->setTimer(dispatch::Nanoseconds::zero(), connectRetry(), dispatch::Nanoseconds::zero());
  // The handler runs on queue_ and holds the timer itself until the timer is cancelled.
  timer->setEventHandler([weak = weakSelf(), path, timer, deadline] {
    auto self = weak.lock();
    // Once the handler is gone a late tick does nothing.
    if (!self) return;
    self->tick(path, timer, deadline);
  });
  // Kept so that teardown can cancel the attempts when the broadcast ends first.
  connectTimer_ = timer;
  timer->resume();
}

void SampleHandler::tick(const std::string& path, const std::shared_ptr<dispatch::TimerSource>& timer,
                         dispatch::Date deadline) {
  // On success the timer is cancelled before attach so no further attempt starts.
  if (auto connection = env_.connect(path)) {
    timer->cancel();
    attach(connection);
    return;
  }
  // Only a failed attempt looks at the deadline: a connection is always taken.
  if (dispatch::isLater(env_.clock->now(), deadline)) {
    timer->cancel();
    finish(EndReason::appNotReady);
  }
}

void SampleHandler::attach(const std::shared_ptr<FrameConnection>& connection) {
  // The uploader and the onClose callback are set up before the lock is taken, so they exist
  // before the connection is stored and opened.
  auto uploader = connection->makeUploader();
  connection->setOnClose([weak = weakSelf()] {
    if (auto self = weak.lock()) self->finish(EndReason::stopped);
  });
  bool keep = false;
  {
    std::lock_guard lock(lock_);
    // tornDown_ decides whether to keep the connection: if teardown already ran, it would never
    // close a connection stored after it.
    keep = !tornDown_;
    if (keep) {
      connection_ = connection;
      uploader_ = std::move(uploader);
    }
  }
  if (keep) {
    // Opened only after connection_ and uploader_ are stored, so teardown from here on finds this
    // connection and closes it.
    connection->open();
  } else {
    connection->close();  // the broadcast ended while this attempt ran
  }
}

void SampleHandler::processSampleBuffer(const coremedia::SampleBuffer& sampleBuffer,
                                        coremedia::SampleBufferType type) {
  // Audio samples are ignored; only video frames are sent.
  if (type != coremedia::SampleBufferType::video) return;
  std::shared_ptr<FrameSender> uploader;
  {
    std::lock_guard lock(lock_);
    // The uploader is copied under the lock and used outside it, so a slow send does not block
    // teardown or attach.
    uploader = uploader_;
  }
  if (!uploader) return;
  const coremedia::CMTime time = sampleBuffer.presentationTimeStamp();
  if (lastFrame_.isValid()) {
    // A difference that is no number (an invalid time stamp) passes; one going backwards does not.
    const double spacing = coremedia::seconds(coremedia::subtract(time, lastFrame_));
    // With the last accepted frame at 1.00 s, a frame at 1.03 s (0.03 s later) is skipped and one
    // at 1.06 s is offered.
    if (spacing < minimumFrameSpacing) return;
  }
  // lastFrame_ only moves when the uploader accepts a frame, so a refused frame does not delay the
  // next one.
  if (uploader->send(sampleBuffer)) lastFrame_ = time;
}

void SampleHandler::broadcastFinished() {
  // Ends without going through finish, so no error is reported to the service.
  env_.post(Event::stopped);
  teardown();
}

void SampleHandler::finish(EndReason reason) {
  {
    std::lock_guard lock(lock_);
    // Only the first call gets past this point; a later one, such as onClose firing after teardown
    // has closed the connection, returns here.
    const bool already = finished_;
    finished_ = true;
    if (already) return;
  }
  // Teardown comes before the error so that no frames are sent and no connection stays open while
  // the broadcast is being ended.
  teardown();
  foundation::Error error;
  error.domain = std::string(replaykit::recordingErrorDomain);
  error.code = BroadcastChannel::code(reason);
  // The localized description is the reason's message from the environment, in Spanish or English.
  error.userInfo.emplace(std::string(foundation::localizedDescriptionKey), foundation::Value(env_.message(reason)));
  finishBroadcastWithError(error);
}

void SampleHandler::teardown() {
  // Stops further attempts if connecting is still running; connectTimer_ is only set before the
  // timer is resumed.
  if (connectTimer_) connectTimer_->cancel();
  std::shared_ptr<FrameConnection> connection;
  {
    std::lock_guard lock(lock_);
    // The connection is moved out under the lock and closed outside it. The close can trigger
    // onClose, which enters finish and takes the same lock.
    connection = std::move(connection_);
    uploader_ = nullptr;
    tornDown_ = true;
  }
  if (connection) connection->close();
}

}  // namespace kestrel
