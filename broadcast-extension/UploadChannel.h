// What the sample uploader needs of its connection: a thread to run its write steps on, the
// output's space test and write, and the two callback slots it fills.
//
// SocketConnection is the real one; tests put a fake in its place. Every member but enqueue()
// belongs to the channel's own thread (the socket thread); the slots are set before the channel
// starts and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>

namespace kestrel {

class UploadChannel {
 public:
  virtual ~UploadChannel() = default;

  // Called on the channel's thread when its output has opened.
  std::function<void()> onOpen;
  // Called on the channel's thread each time its output reports space.
  std::function<void()> onSpaceAvailable;

  // Runs the task later on the channel's thread, after the tasks handed over before it; the
  // task may be dropped (never run) when the channel's thread is not running.
  virtual void enqueue(std::function<void()> task) = 0;
  // Whether a write can be made now. Channel thread only.
  virtual bool hasSpaceAvailable() = 0;
  // Writes at most maxLength bytes from buffer; the count written, or 0 / negative when nothing
  // was (negative: an error). Channel thread only.
  virtual std::int64_t write(const std::uint8_t* buffer, std::int64_t maxLength) = 0;
};

}  // namespace kestrel
