// The extension's client end of the frame socket (AF_UNIX, SOCK_STREAM).
//
// connect() makes one attempt and gives a connected, not yet opened connection, or null. Its
// users set the callbacks, then open() starts the socket thread "kestrel.broadcast.socket", which
// runs both streams, every stream event, every callback and every enqueued task. close() and
// enqueue() may be called from any thread, any number of times; hasSpaceAvailable() and write()
// on the socket thread only. The socket thread keeps the connection alive until its loop ends,
// so a user may drop its reference inside onClose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "broadcast-extension/UploadChannel.h"
#include "platform/foundation/Stream.h"

namespace kestrel {

namespace foundation {
class RunLoop;
}

class SocketConnection final : public UploadChannel,
                               public foundation::StreamDelegate,
                               public std::enable_shared_from_this<SocketConnection> {
 public:
  // onOpen (the output stream has opened) and onSpaceAvailable (it has space) come from
  // UploadChannel. onClose: called at most once, on the socket thread, after the peer's close,
  // a stream error or a failed read has shut the streams (or, should no socket thread start, on
  // the thread that called open()); never called by close().
  // All three are set before open() and not changed afterwards.
  std::function<void()> onClose;

  // Longest socket path in UTF-8 bytes: at least one zero byte always follows it in the address.
  static constexpr std::size_t maxPathBytes = 103;

  // One connection attempt to the listening socket at `path`; null on any failure (path longer
  // than 103 UTF-8 bytes, no socket file, nobody listening, ...). Nothing is logged.
  static std::shared_ptr<SocketConnection> connect(const std::string& path);

  ~SocketConnection() override;

  // Starts the socket thread and returns at once. Call exactly once.
  void open();
  // Asks for the streams to be shut on the socket thread; returns at once. Never calls onClose.
  void close();

  // UploadChannel. enqueue() drops the task when the socket thread has not yet made its run loop
  // known; a task posted after the thread has ended never runs.
  void enqueue(std::function<void()> task) override;
  bool hasSpaceAvailable() override;
  std::int64_t write(const std::uint8_t* buffer, std::int64_t maxLength) override;

  // foundation::StreamDelegate: stream events, on the socket thread.
  void stream(foundation::Stream& stream, foundation::StreamEvent event) override;

 public:
  // Made only through connect(): its stream delegates need it held by a shared_ptr. Only the
  // class can make a Token, so this constructor is out of reach everywhere else.
  class Token {
    friend class SocketConnection;
    explicit Token() = default;
  };
  SocketConnection(Token, std::shared_ptr<foundation::InputStream> input,
                   std::shared_ptr<foundation::OutputStream> output);

 private:
  void run();
  void shutStreams();
  void shutAndReport();

  std::shared_ptr<foundation::InputStream> input_;
  std::shared_ptr<foundation::OutputStream> output_;
  std::mutex lock_;
  std::shared_ptr<foundation::RunLoop> runLoop_;  // guarded by lock_
  bool closeRequested_ = false;                   // guarded by lock_
  bool closed_ = false;                           // socket thread only
};

}  // namespace kestrel
