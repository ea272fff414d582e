// Sample conversions between sound files and the media client's 16-bit scale, in the two layouts
// involved: files interleave frames, audio blocks keep one array per channel.
//
// File samples come as 16-bit integers (16-bit PCM) or as floats (32-bit float files as stored,
// other encodings normalised by libsndfile to -1..1).
// - A 16-bit integer reads as its value; a float reads times 32768 (exact). A float that is no
//   finite number on that scale (NaN, an infinity, or beyond the float range once scaled) reads
//   as 0: one bad sample is a moment of silence, not a non-finite value that the filters' state
//   would carry into every later sample of its channel.
// - To a 16-bit integer: rounded to nearest (ties to even), saturated, NaN as 0; to a float:
//   divided by 32768 (exact).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kestrel::rtc {

inline constexpr float kSixteenBitScale = 32768.0f;

inline float fromFileSample(std::int16_t s) { return s; }
inline float fromFileSample(float s) {
  const float scaled = s * kSixteenBitScale;
  // Written as a comparison (false for NaN) so that the conversion loops still vectorise.
  return std::fabs(scaled) <= std::numeric_limits<float>::max() ? scaled : 0.0f;
}

inline void toFileSample(float s, std::int16_t& out) {
  if (std::isnan(s)) {
    out = 0;
  } else if (s <= -32768.0f) {
    out = -32768;
  } else if (s >= 32767.0f) {
    out = 32767;
  } else {
    out = static_cast<std::int16_t>(std::lrint(s));
  }
}
inline void toFileSample(float s, float& out) { out = s / kSixteenBitScale; }

// `count` file samples to the media client's scale, layout unchanged.
template <class FileSample>
void fromFile(const FileSample* in, std::int64_t count, float* out) {
  for (std::int64_t i = 0; i < count; ++i) out[i] = fromFileSample(in[i]);
}

template <class FileSample>
void toFile(const float* in, std::int64_t count, FileSample* out) {
  for (std::int64_t i = 0; i < count; ++i) toFileSample(in[i], out[i]);
}

// Calls `fn` with the channel count: for mono and stereo as a compile-time constant, so that the
// frame loops below vectorise for them; for other counts as a plain number.
template <class Fn>
void withChannelCount(std::int64_t channels, Fn fn) {
  switch (channels) {
    case 1:
      return fn(std::integral_constant<std::int64_t, 1>{});
    case 2:
      return fn(std::integral_constant<std::int64_t, 2>{});
    default:
      return fn(channels);
  }
}

// `frames` interleaved file frames into samples [at, at + frames) of each channel's array.
template <class FileSample, class ChannelCount>
void fromFileFrames(const FileSample* in, std::int64_t frames, ChannelCount channels,
                    float* const* planes, std::int64_t at) {
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < channels; ++c)
      planes[c][at + f] = fromFileSample(in[f * channels + c]);
}

// Samples [at, at + frames) of each channel's array into `frames` interleaved file frames.
template <class FileSample, class ChannelCount>
void toFileFrames(const float* const* planes, std::int64_t at, std::int64_t frames,
                  ChannelCount channels, FileSample* out) {
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t c = 0; c < channels; ++c)
      toFileSample(planes[c][at + f], out[f * channels + c]);
}

}  // namespace kestrel::rtc
