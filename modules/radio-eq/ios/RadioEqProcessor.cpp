#include "modules/radio-eq/ios/RadioEqProcessor.h"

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

// The filter passes below keep the sections' state in locals for the pass. A section's input
// history is the previous section's output history (lowPass.x1 is always highPass.y1, and so
// on), so one copy of each is carried: the same values, in fewer registers. Each sample runs
// exactly Biquad::process for the three sections and then finish(), in that order.
template <class T>
struct ChainState {
  T b0h, b1h, b2h, a1h, a2h, b0l, b1l, b2l, a1l, a2l, b0p, b1p, b2p, a1p, a2p;
  T x1, x2, h1, h2, l1, l2, p1, p2;  // inputs, highPass, lowPass and presence outputs

  // y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2 per section, left to right.
  T step(T x) {
    const T h = b0h * x + b1h * x1 + b2h * x2 - a1h * h1 - a2h * h2;
    const T l = b0l * h + b1l * h1 + b2l * h2 - a1l * l1 - a2l * l2;
    const T p = b0p * l + b1p * l1 + b2p * l2 - a1p * p1 - a2p * p2;
    x2 = x1, x1 = x, h2 = h1, h1 = h, l2 = l1, l1 = l, p2 = p1, p1 = p;
    return p;
  }
};

using Chain = RadioEqProcessor::Chain;

void filterChannel(Chain& chain, float* samples, std::int64_t frames) {
  const auto& h = chain.highPass;
  const auto& l = chain.lowPass;
  const auto& p = chain.presence;
  ChainState<double> s{h.b0, h.b1, h.b2, h.a1, h.a2, l.b0, l.b1, l.b2, l.a1, l.a2, p.b0, p.b1,
                       p.b2, p.a1, p.a2, h.x1, h.x2, h.y1, h.y2, l.y1, l.y2, p.y1, p.y2};
  for (std::int64_t i = 0; i < frames; ++i) {
    const double x = samples[i];
    samples[i] = finish(x, s.step(x));
  }
  chain.highPass.x1 = s.x1, chain.highPass.x2 = s.x2, chain.highPass.y1 = s.h1,
  chain.highPass.y2 = s.h2;
  chain.lowPass.x1 = s.h1, chain.lowPass.x2 = s.h2, chain.lowPass.y1 = s.l1,
  chain.lowPass.y2 = s.l2;
  chain.presence.x1 = s.l1, chain.presence.x2 = s.l2, chain.presence.y1 = s.p1,
  chain.presence.y2 = s.p2;
}

#if defined(__SSE2__)
// Two channels side by side, one per lane of a double pair; lane operations are exactly the
// scalar IEEE operations of ChainState<double>::step() and finish(). Two frames per iteration,
// so loads, the float conversion, the clamp and the stores each serve four samples.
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
  auto pair = [](double a, double b) { return Pair{a, b}; };
  const auto &ha = ca.highPass, &la = ca.lowPass, &pa = ca.presence;
  const auto &hb = cb.highPass, &lb = cb.lowPass, &pb = cb.presence;
  ChainState<Pair> s{pair(ha.b0, hb.b0), pair(ha.b1, hb.b1), pair(ha.b2, hb.b2), pair(ha.a1, hb.a1),
                     pair(ha.a2, hb.a2), pair(la.b0, lb.b0), pair(la.b1, lb.b1), pair(la.b2, lb.b2),
                     pair(la.a1, lb.a1), pair(la.a2, lb.a2), pair(pa.b0, pb.b0), pair(pa.b1, pb.b1),
                     pair(pa.b2, pb.b2), pair(pa.a1, pb.a1), pair(pa.a2, pb.a2), pair(ha.x1, hb.x1),
                     pair(ha.x2, hb.x2), pair(ha.y1, hb.y1), pair(ha.y2, hb.y2), pair(la.y1, lb.y1),
                     pair(la.y2, lb.y2), pair(pa.y1, pb.y1), pair(pa.y2, pb.y2)};
  std::int64_t i = 0;
  for (; i + 1 < frames; i += 2) {
    const __m128 a = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sa + i)));
    const __m128 b = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sb + i)));
    const __m128 ab = _mm_unpacklo_ps(a, b);  // a[i] b[i] a[i+1] b[i+1]
    const Pair x0 = _mm_cvtps_pd(ab);
    const Pair x1 = _mm_cvtps_pd(_mm_movehl_ps(ab, ab));
    const Pair p0 = s.step(x0);
    const Pair p1 = s.step(x1);
    __m128 out = _mm_movelh_ps(_mm_cvtpd_ps(mix(x0, p0)), _mm_cvtpd_ps(mix(x1, p1)));
    out = clamp(out);
    out = _mm_shuffle_ps(out, out, _MM_SHUFFLE(3, 1, 2, 0));  // a[i] a[i+1] b[i] b[i+1]
    _mm_storel_pi(reinterpret_cast<__m64*>(sa + i), out);
    _mm_storeh_pi(reinterpret_cast<__m64*>(sb + i), out);
  }
  if (i < frames) {  // an odd frame count's last frame
    const Pair x{sa[i], sb[i]};
    const __m128 out = clamp(_mm_cvtpd_ps(mix(x, s.step(x))));
    _mm_store_ss(sa + i, out);
    _mm_store_ss(sb + i, _mm_shuffle_ps(out, out, _MM_SHUFFLE(1, 1, 1, 1)));
  }
  for (int lane = 0; lane < 2; ++lane) {
    Chain& c = lane == 0 ? ca : cb;
    c.highPass.x1 = s.x1[lane], c.highPass.x2 = s.x2[lane], c.highPass.y1 = s.h1[lane],
    c.highPass.y2 = s.h2[lane];
    c.lowPass.x1 = s.h1[lane], c.lowPass.x2 = s.h2[lane], c.lowPass.y1 = s.l1[lane],
    c.lowPass.y2 = s.l2[lane];
    c.presence.x1 = s.l1[lane], c.presence.x2 = s.l2[lane], c.presence.y1 = s.p1[lane],
    c.presence.y2 = s.p2[lane];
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
