/*
 * Holds one block's samples in a single vector laid out channel after channel. It exposes them
 * directly and through the samplesForChannel: implementation of its runtime class.
 */
#include "platform/rtc/AudioBuffer.h"

#include <functional>

namespace kestrel::rtc {

// Negative counts become 0.
AudioBuffer::AudioBuffer(std::int64_t channels, std::int64_t frames)
    : channels_(channels < 0 ? 0 : channels),
      frames_(frames < 0 ? 0 : frames),
      samples_(static_cast<std::size_t>(channels_ * frames_), 0.0f) {}

float* AudioBuffer::channel(std::int64_t index) {
  if (index < 0 || index >= channels_) return nullptr;
  // Channel i starts i * frames in: with 480 frames, channel 1 starts at sample 480.
  return samples_.data() + index * frames_;
}

const float* AudioBuffer::channel(std::int64_t index) const {
  if (index < 0 || index >= channels_) return nullptr;
  return samples_.data() + index * frames_;
}

const foundation::Class& AudioBuffer::objectClass() const {
  // Registered once, on the first call from any instance. The implementation returns null when
  // called on an object that is not an AudioBuffer.
  static const foundation::Class& cls = []() -> const foundation::Class& {
    auto& c = foundation::Runtime::registerClass("RTCAudioBuffer");
    c.addImplementation<SamplesForChannel>(
        std::string(kSamplesForChannelSelector),
        std::function<SamplesForChannel>([](foundation::Object& self, std::int64_t index) {
          auto* buffer = dynamic_cast<AudioBuffer*>(&self);
          return buffer ? buffer->channel(index) : nullptr;
        }));
    return c;
  }();
  return cls;
}

foundation::Value AudioBuffer::valueForKey(std::string_view key) const {
  if (key == kChannelsKey) return foundation::Value(channels_);
  if (key == kFramesKey) return foundation::Value(frames_);
  return {};
}

}  // namespace kestrel::rtc
