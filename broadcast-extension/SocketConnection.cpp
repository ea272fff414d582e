#include "broadcast-extension/SocketConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

namespace kestrel {

using foundation::StreamEvent;

std::shared_ptr<SocketConnection> SocketConnection::connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Measured in UTF-8 bytes, and one short of the field: a zero byte always ends the path.
  if (path.size() > maxPathBytes) {
    ::close(fd);
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // Linux waits in a blocking connect while the listener's queue of connections is full, which
  // would hold up the retry timer past its deadline; the attempt is made without blocking (a
  // full queue fails it at once, as elsewhere) and the descriptor's mode is put back after.
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode >= 0) ::fcntl(fd, F_SETFL, mode | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (mode >= 0) ::fcntl(fd, F_SETFL, mode);
#ifdef SO_NOSIGPIPE
  int noSigPipe = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, sizeof noSigPipe);
#endif
  // Without SO_NOSIGPIPE (Linux) the output stream sends with MSG_NOSIGNAL: a write to a peer
  // that has gone fails instead of raising SIGPIPE.

  auto streams = foundation::StreamPair::withSocket(fd);
  if (!streams.input || !streams.output) {
    ::close(fd);
    return nullptr;
  }
  streams.input->setShouldCloseNativeSocket(true);
  streams.output->setShouldCloseNativeSocket(true);
  auto connection =
      std::make_shared<SocketConnection>(Token{}, std::move(streams.input), std::move(streams.output));
  connection->input_->setDelegate(connection);
  connection->output_->setDelegate(connection);
  return connection;
}

SocketConnection::SocketConnection(Token, std::shared_ptr<foundation::InputStream> input,
                                   std::shared_ptr<foundation::OutputStream> output)
    : input_(std::move(input)), output_(std::move(output)) {}

// Releases the streams (which close the descriptor if they were never closed) and nothing more.
SocketConnection::~SocketConnection() = default;

void SocketConnection::open() {
  const bool started = foundation::startDetachedThread(
      {"kestrel.broadcast.socket", foundation::QualityOfService::userInitiated},
      [self = shared_from_this()] { self->run(); });
  // No socket thread means no stream will ever report: end the connection here, so its user
  // hears of it instead of waiting for frames that can never go out.
  if (!started) shutAndReport();
}

void SocketConnection::run() {
  auto loop = foundation::RunLoop::current();
  bool shutBeforeStart = false;
  {
    std::lock_guard guard(lock_);
    runLoop_ = loop;
    shutBeforeStart = closeRequested_;
  }
  if (shutBeforeStart) {
    shutStreams();
    return;
  }
  input_->schedule(loop);
  output_->schedule(loop);
  input_->open();
  output_->open();
  while (!closed_) {
    if (!loop->runOnce()) break;
  }
}

void SocketConnection::close() {
  std::shared_ptr<foundation::RunLoop> loop;
  {
    std::lock_guard guard(lock_);
    if (!runLoop_) {
      closeRequested_ = true;
      return;
    }
    loop = runLoop_;
  }
  loop->perform([self = shared_from_this()] { self->shutStreams(); });
  loop->wakeUp();
}

void SocketConnection::enqueue(std::function<void()> task) {
  std::shared_ptr<foundation::RunLoop> loop;
  {
    std::lock_guard guard(lock_);
    loop = runLoop_;
  }
  if (!loop) return;
  loop->perform(std::move(task));
  loop->wakeUp();
}

bool SocketConnection::hasSpaceAvailable() { return output_->hasSpaceAvailable(); }

std::int64_t SocketConnection::write(const std::uint8_t* buffer, std::int64_t maxLength) {
  return output_->write(buffer, maxLength);
}

void SocketConnection::shutStreams() {
  if (closed_) return;
  closed_ = true;
  input_->clearDelegate();
  output_->clearDelegate();
  input_->close();
  output_->close();
  auto loop = foundation::RunLoop::current();
  input_->remove(loop);
  output_->remove(loop);
}

void SocketConnection::shutAndReport() {
  if (closed_) return;
  shutStreams();
  if (onClose) onClose();
}

void SocketConnection::stream(foundation::Stream& stream, StreamEvent event) {
  switch (event) {
    case StreamEvent::openCompleted:
      if (&stream == output_.get() && onOpen) onOpen();
      return;
    case StreamEvent::hasBytesAvailable: {
      // The app sends nothing; reading only notices that it has closed its end.
      std::uint8_t byte = 0;
      if (input_->read(&byte, 1) > 0) return;
      shutAndReport();
      return;
    }
    case StreamEvent::hasSpaceAvailable:
      if (onSpaceAvailable) onSpaceAvailable();
      return;
    case StreamEvent::errorOccurred:
    case StreamEvent::endEncountered:
      shutAndReport();
      return;
    case StreamEvent::none:
      return;
  }
}

}  // namespace kestrel
