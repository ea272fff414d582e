// The media client's screen capturer: the listening end of the frame socket for one
// screen-capture track.
//
// listen() binds an AF_UNIX stream socket at the path (the socket file 0600; a stale socket file
// there is replaced, any other file is left alone and listening fails) and serves one connection
// on its own thread: each frame message becomes a BGRA frame of the track, stamped with the
// capturer's clock. When that connection ends (the extension closed its end, or sent bytes that
// are no frame messages), the capturer ends the track and stops listening: the socket file is
// removed. stop() and destruction do the same from the outside; destruction joins the thread.
// The listener and the connection are close-on-exec: no process the app starts holds either.
// Never destroy a capturer from the track's callbacks (they run on the capturer's thread).
#pragma once

#include <memory>
#include <string>

#include "platform/rtc/VideoTrack.h"

namespace kestrel::rtc {

class ScreenCapturer {
 public:
  // Listening at `socketPath` for `track`; null when the socket cannot be made there.
  static std::unique_ptr<ScreenCapturer> listen(const std::string& socketPath,
                                                std::shared_ptr<VideoTrack> track);
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // Ends the connection and the track and stops listening; waits for the capturer's thread.
  void stop();
  bool isListening() const;
  bool hasConnection() const;
  const std::string& socketPath() const;

 private:
  struct State;
  explicit ScreenCapturer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrel::rtc
