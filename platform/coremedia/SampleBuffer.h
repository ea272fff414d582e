// Sample buffers: one media sample (a video frame or a block of audio) with its presentation
// time stamp and attachments by key.
//
// A value type: copies share the pixel buffer and copy the attachments. Set attachments before
// handing the buffer to another thread; after that it is read-only and safe to read anywhere.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/coremedia/CMTime.h"
#include "platform/coremedia/PixelBuffer.h"
#include "platform/foundation/Value.h"

namespace kestrel::coremedia {

// Attachment key of a video frame's orientation: a number, the image orientation 1..8 (1 is up).
inline constexpr std::string_view videoOrientationKey = "RPVideoSampleOrientationKey";

enum class SampleBufferType {
  video = 1,
  audioApp = 2,
  audioMic = 3,
};

class SampleBuffer {
 public:
  SampleBuffer() = default;
  SampleBuffer(SampleBufferType type, CMTime presentationTimeStamp,
               std::shared_ptr<PixelBuffer> imageBuffer = nullptr)
      : type_(type), presentationTimeStamp_(presentationTimeStamp),
        imageBuffer_(std::move(imageBuffer)) {}

  static SampleBuffer video(std::shared_ptr<PixelBuffer> imageBuffer, CMTime presentationTimeStamp) {
    return SampleBuffer(SampleBufferType::video, presentationTimeStamp, std::move(imageBuffer));
  }

  SampleBufferType type() const { return type_; }
  CMTime presentationTimeStamp() const { return presentationTimeStamp_; }
  // The frame's pixel buffer; null for audio or a video sample without one.
  const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }

  void setAttachment(std::string_view key, foundation::Value value);
  void removeAttachment(std::string_view key);
  // The attachment under the key, or null when there is none.
  const foundation::Value* attachment(std::string_view key) const;

 private:
  SampleBufferType type_ = SampleBufferType::video;
  CMTime presentationTimeStamp_ = CMTime::invalid();
  std::shared_ptr<PixelBuffer> imageBuffer_;
  std::map<std::string, foundation::Value, std::less<>> attachments_;
};

}  // namespace kestrel::coremedia
