// A video track of the media client: the frames a capturer delivers, with counters, the last
// frame and the JPEG it came from, and its end.
//
// Thread-safe: the capturer delivers on its own thread, anyone reads. The frame callback and the
// ended callback run on the delivering thread, never under the track's lock; set them before the
// capturer starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremedia/PixelBuffer.h"

namespace kestrel::rtc {

struct VideoFrame {
  std::shared_ptr<const coremedia::PixelBuffer> buffer;  // BGRA, the message's width x height
  int rotation = 0;                                      // degrees: 0, 90, 180 or 270
  std::int64_t timestampNs = 0;                          // the capturer's own monotonic clock
};

class VideoTrack {
 public:
  static std::shared_ptr<VideoTrack> create(std::string trackId);

  const std::string& trackId() const { return trackId_; }

  void setFrameCallback(std::function<void(const VideoFrame&)> callback);
  void setEndedCallback(std::function<void()> callback);

  std::uint64_t framesReceived() const;
  std::uint64_t framesDropped() const;
  std::optional<VideoFrame> lastFrame() const;
  // The JPEG that the last frame was decoded from (empty before the first frame).
  std::vector<std::uint8_t> lastFrameJpeg() const;
  bool isEnded() const;

  // Capturer side.
  void deliver(VideoFrame frame, std::vector<std::uint8_t> jpeg);
  void dropFrame();
  void end();  // once; later calls do nothing

 private:
  explicit VideoTrack(std::string trackId) : trackId_(std::move(trackId)) {}

  const std::string trackId_;
  mutable std::mutex mutex_;
  std::function<void(const VideoFrame&)> frameCallback_;
  std::function<void()> endedCallback_;
  std::uint64_t received_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<VideoFrame> lastFrame_;
  std::vector<std::uint8_t> lastJpeg_;
  bool ended_ = false;
};

}  // namespace kestrel::rtc
