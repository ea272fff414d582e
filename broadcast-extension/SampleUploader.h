// Carries screen frames to the frame socket, one frame in flight.
//
// send() runs on the broadcast service's thread: it halves the frame (even sides), encodes it as
// JPEG at quality 0.8, wraps it in a frame message and hands the message to the connection's
// socket thread, where it is written in chunks of at most 65536 bytes as the socket takes them.
// Until the last byte is written every other frame is refused. The uploader holds its connection;
// the callbacks it installs there hold it weakly and do nothing once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "broadcast-extension/UploadChannel.h"
#include "platform/coremedia/SampleBuffer.h"

namespace kestrel {

class SocketConnection;

class SampleUploader : public std::enable_shared_from_this<SampleUploader> {
 public:
  // Takes a connection that has not been opened yet and installs its onOpen and onSpaceAvailable
  // callbacks there (onClose is left alone).
  static std::shared_ptr<SampleUploader> create(std::shared_ptr<SocketConnection> connection);
  // The same over any channel (tests use a fake one).
  static std::shared_ptr<SampleUploader> create(std::shared_ptr<UploadChannel> channel);

  // True when the frame was taken (encoded, framed and handed to the socket thread); false when
  // refused: not open yet, a frame in flight, or the frame could not become a message.
  bool send(const coremedia::SampleBuffer& sampleBuffer);

 public:
  // Made only through create(): its callbacks need it held by a shared_ptr. Only the class can
  // make a Token, so this constructor is out of reach everywhere else.
  class Token {
    friend class SampleUploader;
    explicit Token() = default;
  };
  SampleUploader(Token, std::shared_ptr<UploadChannel> connection);

 private:
  void installCallbacks();
  void giveSlotBack();
  void flush();  // socket thread only

  std::shared_ptr<UploadChannel> connection_;
  std::mutex lock_;
  bool ready_ = false;                               // guarded by lock_
  std::optional<std::vector<std::uint8_t>> pending_;  // socket thread only
  std::int64_t offset_ = 0;                           // socket thread only
};

}  // namespace kestrel
