#include "modules/radio-eq/ios/RadioEqProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <exception>
#include <string>

#include "modules/radio-eq/ios/FlushToZero.h"
#include "platform/foundation/Log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::radio {

namespace {

using foundation::Object;
using foundation::Value;

// The media engine's names for the block's counts and its per-channel samples.
constexpr std::string_view kChannelsKey = "channels";
constexpr std::string_view kFramesKey = "frames";
constexpr std::string_view kSamplesForChannel = "samplesForChannel:";
using SamplesForChannel = float*(Object&, std::int64_t);

struct Coefficients {
  double b0, b1, b2, a1, a2;
};

// Audio EQ Cookbook forms, each coefficient divided by its form's a0. K is 2*pi*f, D is 2Q.
Coefficients highPass(double fs) {
  const double w0 = 1382.300767579509 / fs;
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / 1.414;
  const double a0 = 1 + alpha;
  const double b0 = ((1 + cosw) * 0.5) / a0;
  return {b0, -(1 + cosw) / a0, b0, (-2 * cosw) / a0, (1 - alpha) / a0};
}

Coefficients lowPass(double fs) {
  const double w0 = 22619.46710584651 / fs;
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / 1.414;
  const double a0 = 1 + alpha;
  const double b0 = ((1 - cosw) * 0.5) / a0;
  return {b0, (1 - cosw) / a0, b0, (-2 * cosw) / a0, (1 - alpha) / a0};
}

Coefficients presence(double fs) {
  const double w0 = 11309.733552923255 / fs;
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / 1.8;
  const double gain = 1.1220184543019633;  // +2 dB: 10^(2/40)
  const double a0 = 1 + alpha / gain;
  const double b1 = (-2 * cosw) / a0;
  return {(1 + alpha * gain) / a0, b1, (1 - alpha * gain) / a0, b1, (1 - alpha / gain) / a0};
}

RadioEqProcessor::Biquad section(const Coefficients& c) {
  return RadioEqProcessor::Biquad(c.b0, c.b1, c.b2, c.a1, c.a2);
}

// Mix, output gain, float conversion and the clamp; a NaN fails both tests and goes through.
inline float finish(double x, double p) {
  float out = static_cast<float>((x * 0.2 + p * 0.85) * 0.708);
  if (out <= -32767.0f) out = -32767.0f;
  if (out > 32767.0f) out = 32767.0f;
  return out;
}

// The filter passes below run the three sections of a chain skewed by one frame each: in one
// step the high-pass takes frame i, the low-pass frame i-1 and the presence section frame i-2.
// Each section's recursion is a chain of dependent operations; skewed, the three chains are
// independent within a step and the processor overlaps them instead of waiting on each in turn.
// Every value is computed by exactly the operations of Biquad::process, in its order, and then
// finish(); only the order in which the frames of different sections are visited changes.
template <class T>
struct Section {
  T b0, b1, b2, a1, a2;
  T x1, x2, y1, y2;

  // y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2, left to right.
  T step(T x) {
    const T y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// Frames per skewed pass: a block has at most 480 (48 kHz); longer runs go in pieces.
constexpr std::int64_t kPassFrames = 480;

// On entry `w` holds the pass's inputs; on return the presence section's outputs. `n` >= 1.
template <class T>
void cascade(Section<T>& h, Section<T>& l, Section<T>& p, T* w, std::int64_t n) {
  if (n < 3) {
    for (std::int64_t i = 0; i < n; ++i) w[i] = p.step(l.step(h.step(w[i])));
    return;
  }
  w[0] = h.step(w[0]);
  w[1] = h.step(w[1]);
  w[0] = l.step(w[0]);
  for (std::int64_t i = 2; i < n; ++i) {
    w[i] = h.step(w[i]);
    w[i - 1] = l.step(w[i - 1]);
    w[i - 2] = p.step(w[i - 2]);
  }
  w[n - 1] = l.step(w[n - 1]);
  w[n - 2] = p.step(w[n - 2]);
  w[n - 1] = p.step(w[n - 1]);
}

using Chain = RadioEqProcessor::Chain;

// A Section of one lane's values from a stored section, and back.
template <class T, class Get>
Section<T> load(Get get) {
  return {get(&RadioEqProcessor::Biquad::b0), get(&RadioEqProcessor::Biquad::b1),
          get(&RadioEqProcessor::Biquad::b2), get(&RadioEqProcessor::Biquad::a1),
          get(&RadioEqProcessor::Biquad::a2), get(&RadioEqProcessor::Biquad::x1),
          get(&RadioEqProcessor::Biquad::x2), get(&RadioEqProcessor::Biquad::y1),
          get(&RadioEqProcessor::Biquad::y2)};
}

void store(const Section<double>& s, RadioEqProcessor::Biquad& b) {
  b.x1 = s.x1, b.x2 = s.x2, b.y1 = s.y1, b.y2 = s.y2;
}

void filterChannel(Chain& chain, float* samples, std::int64_t frames) {
  using Biquad = RadioEqProcessor::Biquad;
  auto of = [](const Biquad& b) { return [&b](double Biquad::*f) { return b.*f; }; };
  Section<double> h = load<double>(of(chain.highPass));
  Section<double> l = load<double>(of(chain.lowPass));
  Section<double> p = load<double>(of(chain.presence));
  double w[kPassFrames];
  for (std::int64_t done = 0; done < frames; done += kPassFrames) {
    float* s = samples + done;
    const std::int64_t n = std::min(kPassFrames, frames - done);
    for (std::int64_t i = 0; i < n; ++i) w[i] = s[i];
    cascade(h, l, p, w, n);
    for (std::int64_t i = 0; i < n; ++i) s[i] = finish(s[i], w[i]);
  }
  store(h, chain.highPass);
  store(l, chain.lowPass);
  store(p, chain.presence);
}

#if defined(__SSE2__)
// Two channels side by side, one per lane of a double pair; lane operations are exactly the
// scalar IEEE operations of Section<double>::step() and finish().
typedef double Pair __attribute__((vector_size(16)));

inline Pair mix(Pair x, Pair p) {
  const Pair dry{0.2, 0.2}, wet{0.85, 0.85}, gain{0.708, 0.708};
  return (x * dry + p * wet) * gain;
}

// finish()'s clamp: max(low, v) answers v unless low > v, and for NaN; min(high, v) answers v
// unless high < v, and for NaN. So equal values and NaN come through as the two tests say.
inline __m128 clamp(__m128 v) {
  return _mm_min_ps(_mm_set1_ps(32767.0f), _mm_max_ps(_mm_set1_ps(-32767.0f), v));
}

void filterPair(Chain& ca, Chain& cb, float* sa, float* sb, std::int64_t frames) {
  using Biquad = RadioEqProcessor::Biquad;
  auto of = [](const Biquad& a, const Biquad& b) {
    return [&a, &b](double Biquad::*f) { return Pair{a.*f, b.*f}; };
  };
  Section<Pair> h = load<Pair>(of(ca.highPass, cb.highPass));
  Section<Pair> l = load<Pair>(of(ca.lowPass, cb.lowPass));
  Section<Pair> p = load<Pair>(of(ca.presence, cb.presence));
  Pair w[kPassFrames];
  for (std::int64_t done = 0; done < frames; done += kPassFrames) {
    float* a = sa + done;
    float* b = sb + done;
    const std::int64_t n = std::min(kPassFrames, frames - done);
    std::int64_t i = 0;
    for (; i + 1 < n; i += 2) {
      const __m128 ab = _mm_unpacklo_ps(
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i))),
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i))));
      w[i] = _mm_cvtps_pd(ab);                         // a[i] b[i]
      w[i + 1] = _mm_cvtps_pd(_mm_movehl_ps(ab, ab));  // a[i+1] b[i+1]
    }
    if (i < n) w[i] = Pair{a[i], b[i]};
    cascade(h, l, p, w, n);
    for (i = 0; i + 1 < n; i += 2) {
      const __m128 ab = _mm_unpacklo_ps(
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i))),
          _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i))));
      const Pair x0 = _mm_cvtps_pd(ab);
      const Pair x1 = _mm_cvtps_pd(_mm_movehl_ps(ab, ab));
      __m128 out = _mm_movelh_ps(_mm_cvtpd_ps(mix(x0, w[i])), _mm_cvtpd_ps(mix(x1, w[i + 1])));
      out = clamp(out);
      out = _mm_shuffle_ps(out, out, _MM_SHUFFLE(3, 1, 2, 0));  // a[i] a[i+1] b[i] b[i+1]
      _mm_storel_pi(reinterpret_cast<__m64*>(a + i), out);
      _mm_storeh_pi(reinterpret_cast<__m64*>(b + i), out);
    }
    if (i < n) {  // an odd frame count's last frame
      const Pair x{a[i], b[i]};
      const __m128 out = clamp(_mm_cvtpd_ps(mix(x, w[i])));
      _mm_store_ss(a + i, out);
      _mm_store_ss(b + i, _mm_shuffle_ps(out, out, _MM_SHUFFLE(1, 1, 1, 1)));
    }
  }
  for (int lane = 0; lane < 2; ++lane) {
    Chain& c = lane == 0 ? ca : cb;
    for (auto [s, b] : {std::pair{&h, &c.highPass}, {&l, &c.lowPass}, {&p, &c.presence}})
      b->x1 = s->x1[lane], b->x2 = s->x2[lane], b->y1 = s->y1[lane], b->y2 = s->y2[lane];
  }
}
#else
// Without SSE2, channel after channel.
void filterPair(Chain& ca, Chain& cb, float* sa, float* sb, std::int64_t frames) {
  filterChannel(ca, sa, frames);
  filterChannel(cb, sb, frames);
}
#endif

bool overlap(const float* a, const float* b, std::int64_t frames) {
  std::less<const float*> before;
  return before(a, b + frames) && before(b, a + frames);
}

}  // namespace

const std::unordered_set<std::int64_t>& RadioEqProcessor::supportedRates() {
  static const std::unordered_set<std::int64_t> rates{8000, 16000, 32000, 44100, 48000};
  return rates;
}

void RadioEqProcessor::initialize(std::int64_t, std::int64_t) {
  // The rate and channel count come from each block; these arguments are not used.
  chains.clear();
  rate = 0;
}

void RadioEqProcessor::release() {
  chains.clear();
  rate = 0;
}

void RadioEqProcessor::process(Object& block) {
  if (!enabled.load()) return;
  const Value channelsValue = block.valueForKey(kChannelsKey);
  if (!channelsValue.isNumber()) return;
  const Value framesValue = block.valueForKey(kFramesKey);
  if (!framesValue.isNumber()) return;
  const std::int64_t channelCount = *channelsValue.asInteger();
  const std::int64_t frameCount = *framesValue.asInteger();
  if (channelCount < 1) return;
  if (frameCount < 1) return;
  std::int64_t blockRate = 0;  // a block holds 10 ms
  if (__builtin_mul_overflow(frameCount, std::int64_t{100}, &blockRate)) return;
  if (!supportedRates().contains(blockRate)) return;

  if (!loggedShape) {
    loggedShape = true;
    foundation::systemLog("[RadioEq] frame shape: channels=" + std::to_string(channelCount) +
                          " frames=" + std::to_string(frameCount) +
                          " rate=" + std::to_string(blockRate));
  }
  if (blockRate != rate || chains.size() != static_cast<std::size_t>(channelCount))
    rebuild(blockRate, channelCount);

  // The accessor is looked up anew for each channel; a channel without samples is skipped.
  const foundation::Class& blockClass = block.objectClass();
  auto samplesOf = [&](std::int64_t channel) -> float* {
    auto accessor = blockClass.implementation<SamplesForChannel>(kSamplesForChannel);
    return accessor ? accessor(block, channel) : nullptr;
  };
  // After voice, silence leaves the state decaying towards zero; flushed, it gets there
  // instead of lingering in subnormals, which are slow on some CPUs. Results change only where
  // a value would have been subnormal, far below a sample's resolution.
  const FlushToZero flush;
  for (std::int64_t c = 0; c < channelCount;) {
    float* a = samplesOf(c);
    if (!a) {
      ++c;
      continue;
    }
    if (c + 1 == channelCount) {
      filterChannel(chains[c], a, frameCount);
      break;
    }
    float* b = samplesOf(c + 1);
    if (b && !overlap(a, b, frameCount)) {
      filterPair(chains[c], chains[c + 1], a, b, frameCount);
    } else {
      // Shared samples are filtered channel after channel, as the channel order says.
      filterChannel(chains[c], a, frameCount);
      if (b) filterChannel(chains[c + 1], b, frameCount);
    }
    c += 2;
  }
}

void RadioEqProcessor::rebuild(std::int64_t newRate, std::int64_t channelCount) {
  const double fs = static_cast<double>(newRate);
  const Coefficients hp = highPass(fs), lp = lowPass(fs), pk = presence(fs);
  // Built aside first: a block claiming more channels than memory holds leaves the old state.
  std::vector<Chain> next;
  next.reserve(static_cast<std::size_t>(channelCount));
  for (std::int64_t c = 0; c < channelCount; ++c)
    next.push_back({section(hp), section(lp), section(pk)});
  rate = newRate;
  chains = std::move(next);  // every channel restarts from zero state
}

const foundation::Class& RadioEqProcessor::objectClass() const {
  static const foundation::Class& cls = []() -> const foundation::Class& {
    auto& c = foundation::Runtime::registerClass("RadioEqProcessor");
    c.addMethod(
        "initializeWithSampleRate:channels:", [](Object* self, std::span<const Value>) {
          // The rate and channel count are not used: the chains are emptied either way.
          auto* processor = dynamic_cast<RadioEqProcessor*>(self);
          if (processor) processor->initialize(0, 0);
          return Value{};
        });
    c.addMethod("processAudioBuffer:", [](Object* self, std::span<const Value> args) {
      auto* processor = dynamic_cast<RadioEqProcessor*>(self);
      if (!processor || args.size() != 1) return Value{};
      auto block = args[0].asObject();
      if (!block) return Value{};
      try {
        processor->process(*block);
      } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        // A block claiming more channels than memory holds is left untouched; nothing reaches
        // the media client.
      }
      return Value{};
    });
    c.addMethod("releaseProcessing", [](Object* self, std::span<const Value>) {
      if (auto* processor = dynamic_cast<RadioEqProcessor*>(self)) processor->release();
      return Value{};
    });
    return c;
  }();
  return cls;
}

}  // namespace kestrel::radio
