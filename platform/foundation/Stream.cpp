#include "platform/foundation/Stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

// GCC's -Wnull-dereference misfires inside asio's inlined reactor code (a thread-info pointer
// that is never null on the paths that reach it).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/foundation/RunLoop.h"

namespace kestrel::foundation {

// The pair's descriptor: closed when both streams have let go of it, if asked to.
struct Stream::Shared {
  std::mutex mutex;
  int descriptor = -1;
  int holders = 2;
  bool shouldClose = false;

  int fd() {
    std::lock_guard lock(mutex);
    return descriptor;
  }
  void release() {
    std::lock_guard lock(mutex);
    if (--holders > 0 || descriptor < 0) return;
    if (shouldClose) ::close(descriptor);
    descriptor = -1;
  }
};

struct Stream::State final : RunLoopSource {
  std::shared_ptr<Shared> shared;
  bool isInput = false;
  Stream* self = nullptr;
  std::weak_ptr<Stream> weakSelf;
  std::weak_ptr<StreamDelegate> delegate;
  StreamStatus status = StreamStatus::notOpen;
  bool releasedShare = false;
  // While scheduled: the loop, and a watcher on a duplicate of the descriptor (each stream of the
  // pair needs its own registration with the loop's poller).
  std::shared_ptr<RunLoop> loop;
  std::unique_ptr<asio::posix::stream_descriptor> watcher;
  bool armed = false;

  void detachFromRunLoop() override {
    watcher.reset();
    armed = false;
    loop.reset();
  }

  void releaseShare() {
    if (releasedShare) return;
    releasedShare = true;
    shared->release();
  }

  void deliver(StreamEvent event) {
    auto target = delegate.lock();
    if (target) target->stream(*self, event);
  }

  // Waits for the next readiness of the socket in this stream's direction. Readiness is tested
  // first: the poller only reports changes, and one that came while no wait was pending (between
  // two waits) would otherwise be missed for good.
  void arm() {
    if (!watcher || armed || status != StreamStatus::open) return;
    armed = true;
    auto fire = [weak = weakSelf](const std::error_code& error) {
      auto stream = weak.lock();
      if (!stream) return;
      State& state = *stream->state_;
      state.armed = false;
      if (error || state.status != StreamStatus::open || !state.watcher) return;
      state.ready();
    };
    if (readyNow()) {
      asio::post(watcher->get_executor(), [fire] { fire(std::error_code()); });
      return;
    }
    auto wait = isInput ? asio::posix::descriptor_base::wait_read
                        : asio::posix::descriptor_base::wait_write;
    watcher->async_wait(wait, fire);
  }

  bool readyNow() {
    int fd = shared->fd();
    if (fd < 0) return false;
    pollfd entry{fd, static_cast<short>(isInput ? POLLIN : POLLOUT), 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
  }

  void ready() {
    int fd = shared->fd();
    if (fd < 0) return;
    if (!isInput) {
      int socketError = 0;
      socklen_t length = sizeof socketError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) == 0 && socketError != 0) {
        status = StreamStatus::error;
        deliver(StreamEvent::errorOccurred);
        return;
      }
      // Readiness seen earlier may be stale: writes made since can have filled the socket.
      if (!readyNow()) {
        arm();
        return;
      }
      // Signalled once; the next signal waits for a write (write() re-arms).
      deliver(StreamEvent::hasSpaceAvailable);
      return;
    }
    std::uint8_t byte = 0;
    ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      // Signalled once; the next signal waits for a read (read() re-arms).
      deliver(StreamEvent::hasBytesAvailable);
      return;
    }
    if (peeked == 0) {
      status = StreamStatus::atEnd;
      deliver(StreamEvent::endEncountered);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      arm();
      return;
    }
    status = StreamStatus::error;
    deliver(StreamEvent::errorOccurred);
  }

  // An event that must reach the delegate from the loop, not from inside the caller's call.
  void post(StreamEvent event) {
    if (!loop) return;
    loop->perform([weak = weakSelf, event] {
      auto stream = weak.lock();
      if (!stream) return;
      stream->state_->deliver(event);
    });
  }
};

Stream::Stream(std::shared_ptr<Shared> shared, bool isInput) : state_(std::make_unique<State>()) {
  state_->shared = std::move(shared);
  state_->isInput = isInput;
  state_->self = this;
}

Stream::~Stream() {
  if (state_->loop) {
    state_->watcher.reset();
    state_->loop->removeSource(state_.get());
  }
  state_->releaseShare();
}

void Stream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
  state_->delegate = std::move(delegate);
}

void Stream::clearDelegate() { state_->delegate.reset(); }

void Stream::setShouldCloseNativeSocket(bool shouldClose) {
  std::lock_guard lock(state_->shared->mutex);
  state_->shared->shouldClose = shouldClose;
}

void Stream::schedule(const std::shared_ptr<RunLoop>& runLoop) {
  if (!runLoop || state_->loop || runLoop->hasEnded()) return;
  state_->loop = runLoop;
  runLoop->addSource(state_.get());
  int fd = state_->shared->fd();
  if (fd < 0 || state_->status == StreamStatus::closed) return;
  int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) return;
  state_->watcher = std::make_unique<asio::posix::stream_descriptor>(runLoop->context(), watched);
  state_->arm();
}

void Stream::remove(const std::shared_ptr<RunLoop>& runLoop) {
  if (!runLoop || state_->loop != runLoop) return;
  state_->watcher.reset();
  state_->armed = false;
  runLoop->removeSource(state_.get());
  state_->loop.reset();
}

void Stream::open() {
  if (state_->status != StreamStatus::notOpen) return;
  if (state_->shared->fd() < 0) {
    state_->status = StreamStatus::error;
    state_->post(StreamEvent::errorOccurred);
    return;
  }
  // The socket is connected already: the stream is open at once, and says so from the loop.
  state_->status = StreamStatus::open;
  if (!state_->loop) return;
  state_->loop->perform([weak = state_->weakSelf] {
    auto stream = weak.lock();
    if (!stream || stream->state_->status != StreamStatus::open) return;
    stream->state_->deliver(StreamEvent::openCompleted);
    stream->state_->arm();
  });
}

void Stream::close() {
  if (state_->status == StreamStatus::closed) return;
  state_->status = StreamStatus::closed;
  state_->watcher.reset();  // cancels the wait and closes the watcher's duplicate
  state_->armed = false;
  state_->releaseShare();
}

StreamStatus Stream::status() const { return state_->status; }

namespace {

bool pollFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  int result = ::poll(&entry, 1, 0);
  return result > 0 && (entry.revents & events) != 0;
}

}  // namespace

std::int64_t InputStream::read(std::uint8_t* buffer, std::int64_t maxLength) {
  if (state_->status == StreamStatus::atEnd) return 0;
  if (state_->status != StreamStatus::open || maxLength <= 0 || buffer == nullptr) return -1;
  int fd = state_->shared->fd();
  if (fd < 0) return -1;
  for (;;) {
    ssize_t count = ::recv(fd, buffer, static_cast<std::size_t>(maxLength), MSG_DONTWAIT);
    if (count > 0) {
      state_->arm();
      return count;
    }
    if (count == 0) {
      state_->status = StreamStatus::atEnd;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A read waits for bytes, as a platform read stream does.
      pollfd entry{fd, POLLIN, 0};
      ::poll(&entry, 1, -1);
      continue;
    }
    state_->status = StreamStatus::error;
    state_->post(StreamEvent::errorOccurred);
    return -1;
  }
}

bool InputStream::hasBytesAvailable() {
  if (state_->status != StreamStatus::open) return false;
  int fd = state_->shared->fd();
  return fd >= 0 && pollFor(fd, POLLIN);
}

std::int64_t OutputStream::write(const std::uint8_t* buffer, std::int64_t maxLength) {
  if (state_->status != StreamStatus::open || buffer == nullptr) return -1;
  if (maxLength <= 0) return 0;
  int fd = state_->shared->fd();
  if (fd < 0) return -1;
  for (;;) {
    ssize_t count =
        ::send(fd, buffer, static_cast<std::size_t>(maxLength), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      state_->arm();
      return count;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      state_->arm();  // space will be reported when the socket drains
      return 0;
    }
    state_->status = StreamStatus::error;
    state_->post(StreamEvent::errorOccurred);
    return -1;
  }
}

bool OutputStream::hasSpaceAvailable() {
  if (state_->status != StreamStatus::open) return false;
  int fd = state_->shared->fd();
  return fd >= 0 && pollFor(fd, POLLOUT);
}

StreamPair StreamPair::withSocket(int descriptor) {
  if (descriptor < 0) return {};
  auto shared = std::make_shared<Stream::Shared>();
  shared->descriptor = descriptor;
  StreamPair pair;
  pair.input = std::shared_ptr<InputStream>(new InputStream(shared, true));
  pair.output = std::shared_ptr<OutputStream>(new OutputStream(shared, false));
  pair.input->state_->weakSelf = pair.input;
  pair.output->state_->weakSelf = pair.output;
  return pair;
}

}  // namespace kestrel::foundation
