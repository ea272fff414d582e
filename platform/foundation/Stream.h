// Socket streams: a read stream and a write stream over one connected socket descriptor,
// scheduled on a run loop, reporting events to a delegate on the loop's thread as platform
// streams do:
//   openCompleted      once per stream after open();
//   hasBytesAvailable  when bytes can be read; again only after the delegate has read;
//   hasSpaceAvailable  when a write can be made; again only after a write (one that wrote bytes,
//                      or found the socket full), never again when nothing was written;
//   errorOccurred      the socket failed (also after a failed write);
//   endEncountered     the peer closed its end (read side).
// Everything but creation runs on the loop's thread once scheduled. A stream holds its delegate
// weakly. With shouldCloseNativeSocket set, the descriptor closes when both streams of the pair
// are closed or destroyed. Writes never raise SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <cstdint>
#include <memory>

namespace kestrel::foundation {

class RunLoop;
class Stream;

enum class StreamEvent : unsigned {
  none = 0,
  openCompleted = 1,
  hasBytesAvailable = 2,
  hasSpaceAvailable = 4,
  errorOccurred = 8,
  endEncountered = 16,
};

enum class StreamStatus { notOpen, opening, open, atEnd, closed, error };

class StreamDelegate {
 public:
  virtual void stream(Stream& stream, StreamEvent event) = 0;

 protected:
  ~StreamDelegate() = default;
};

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void setDelegate(std::weak_ptr<StreamDelegate> delegate);
  void clearDelegate();
  // Whether closing (or destroying) the pair closes the descriptor. Default false.
  void setShouldCloseNativeSocket(bool shouldClose);

  // One run loop at a time; remove with the loop it was scheduled on.
  void schedule(const std::shared_ptr<RunLoop>& runLoop);
  void remove(const std::shared_ptr<RunLoop>& runLoop);
  void open();
  void close();
  StreamStatus status() const;

 protected:
  friend struct StreamPair;
  struct Shared;
  struct State;
  Stream(std::shared_ptr<Shared> shared, bool isInput);
  std::unique_ptr<State> state_;
};

class InputStream final : public Stream {
 public:
  // Reads up to maxLength bytes: the count read, 0 at the end, negative on error or when not open.
  std::int64_t read(std::uint8_t* buffer, std::int64_t maxLength);
  bool hasBytesAvailable();

 private:
  friend struct StreamPair;
  using Stream::Stream;
};

class OutputStream final : public Stream {
 public:
  // Writes up to maxLength bytes without waiting: the count written, 0 when the socket takes
  // nothing now, negative on error or when not open.
  std::int64_t write(const std::uint8_t* buffer, std::int64_t maxLength);
  bool hasSpaceAvailable();

 private:
  friend struct StreamPair;
  using Stream::Stream;
};

struct StreamPair {
  std::shared_ptr<InputStream> input;
  std::shared_ptr<OutputStream> output;

  // A stream pair over a connected socket descriptor; both null for a negative descriptor.
  static StreamPair withSocket(int descriptor);
};

}  // namespace kestrel::foundation
