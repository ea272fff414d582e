// The media client's audio block: 10 milliseconds of planar 32-bit float samples on the 16-bit
// integer scale, handed in place to the audio processors.
//
// What processors may rely on, by name (these are the names the media client answers to):
// - valueForKey("channels") and valueForKey("frames"): integer numbers;
// - the typed implementation "samplesForChannel:" of the block's runtime class, of type
//   float*(Object&, std::int64_t): channel index to that channel's `frames` samples, or null
//   for an index out of range.
// Threads: an AudioBuffer is used by one thread at a time (the render path's).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/foundation/Object.h"

namespace kestrel::rtc {

inline constexpr std::string_view kChannelsKey = "channels";
inline constexpr std::string_view kFramesKey = "frames";
inline constexpr std::string_view kSamplesForChannelSelector = "samplesForChannel:";
// The accessor's type, as found with Class::implementation<SamplesForChannel>().
using SamplesForChannel = float*(foundation::Object&, std::int64_t);

class AudioBuffer final : public foundation::Object {
 public:
  AudioBuffer(std::int64_t channels, std::int64_t frames);

  std::int64_t channels() const { return channels_; }
  std::int64_t frames() const { return frames_; }
  // The channel's samples, or null for an index out of range.
  float* channel(std::int64_t index);
  const float* channel(std::int64_t index) const;

  // "RTCAudioBuffer".
  const foundation::Class& objectClass() const override;
  foundation::Value valueForKey(std::string_view key) const override;

 private:
  std::int64_t channels_;
  std::int64_t frames_;
  std::vector<float> samples_;  // channel after channel
};

}  // namespace kestrel::rtc
