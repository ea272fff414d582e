/*
 * Every accessor and mutator holds the one mutex. deliver and end copy their callback under the
 * lock and call it after releasing it, so a callback can read the track without deadlock. Once
 * ended, deliver does nothing. dropFrame still counts.
 */
#include "platform/rtc/VideoTrack.h"

namespace kestrel::rtc {

std::shared_ptr<VideoTrack> VideoTrack::create(std::string trackId) {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<VideoTrack>(new VideoTrack(std::move(trackId)));
}

void VideoTrack::setFrameCallback(std::function<void(const VideoFrame&)> callback) {
  std::lock_guard lock(mutex_);
  frameCallback_ = std::move(callback);
}

void VideoTrack::setEndedCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  endedCallback_ = std::move(callback);
}

std::uint64_t VideoTrack::framesReceived() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::uint64_t VideoTrack::framesDropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<VideoFrame> VideoTrack::lastFrame() const {
  std::lock_guard lock(mutex_);
  return lastFrame_;
}

std::vector<std::uint8_t> VideoTrack::lastFrameJpeg() const {
  std::lock_guard lock(mutex_);
  return lastJpeg_;
}

bool VideoTrack::isEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void VideoTrack::deliver(VideoFrame frame, std::vector<std::uint8_t> jpeg) {
  std::function<void(const VideoFrame&)> callback;
  {
    std::lock_guard lock(mutex_);
    // A frame that arrives after end is neither counted nor kept, and no callback runs for it.
    if (ended_) return;
    ++received_;
    // Copying the frame shares its pixel buffer through the shared_ptr; the callback gets the same
    // frame.
    lastFrame_ = frame;
    lastJpeg_ = std::move(jpeg);
    callback = frameCallback_;
  }
  if (callback) callback(frame);
}

void VideoTrack::dropFrame() {
  std::lock_guard lock(mutex_);
  ++dropped_;
}

void VideoTrack::end() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // A repeated end returns here, so the ended callback runs at most once.
    if (ended_) return;
    ended_ = true;
    callback = endedCallback_;
  }
  if (callback) callback();
}

}  // namespace kestrel::rtc
