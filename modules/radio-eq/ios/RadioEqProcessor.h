// The radio voice filter: a render-path pre-processor of the media client that gives received
// voices the sound of a radio. Per channel, a high-pass at 220 Hz, a low-pass at 3600 Hz and a
// +2 dB presence peak at 1800 Hz, mixed with the dry signal, scaled by the output gain and
// clamped to +-32767, written back in place. Blocks at other rates, and every block while
// `enabled` is false, pass untouched.
//
// The media client reaches it by selector names ("initializeWithSampleRate:channels:",
// "processAudioBuffer:", "releaseProcessing"); the audio block's counts are read by key and its
// samples through the block class's "samplesForChannel:" implementation.
//
// Threads: `enabled` may be written from any thread (atomic); it is read once per block.
// initialize(), process() and release() are serialised by the media client's lock and must not
// run concurrently with each other; the processor takes no lock of its own. process() flushes
// subnormal values to zero for its filter pass (FlushToZero.h) and puts the calling thread's
// floating-point mode back before it returns or throws.
// Ownership: shared (the radio module and, while registered, the media client).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Object.h"

namespace kestrel::radio {

class RadioEqProcessor final : public foundation::Object {
 public:
  // One second-order section, direct form I, coefficients already divided by a0.
  struct Biquad {
    Biquad(double b0_, double b1_, double b2_, double a1_, double a2_)
        : b0(b0_), b1(b1_), b2(b2_), a1(a1_), a2(a2_) {}
    // The section step: one input sample in, one output sample out.
    double process(double x) {
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }

    double b0, b1, b2;
    double a1, a2;
    double x1 = 0, x2 = 0;
    double y1 = 0, y2 = 0;
  };

  // The filter of one channel; its sections are made with it and never replaced.
  struct Chain {
    Biquad highPass;
    Biquad lowPass;
    Biquad presence;
  };

  RadioEqProcessor() = default;

  // 8000, 16000, 32000, 44100 and 48000 Hz; built once per process.
  static const std::unordered_set<std::int64_t>& supportedRates();

  // The media client's three calls.
  void initialize(std::int64_t sampleRate, std::int64_t channels);
  void process(foundation::Object& block);
  void release();

  // Read-only views of the state, for diagnostics and tests.
  std::int64_t currentRate() const { return rate; }
  const std::vector<Chain>& currentChains() const { return chains; }
  bool hasLoggedShape() const { return loggedShape; }

  // "RadioEqProcessor", answering the media client's three selectors.
  const foundation::Class& objectClass() const override;

  std::atomic<bool> enabled{false};

 private:
  void rebuild(std::int64_t newRate, std::int64_t channelCount);

  std::int64_t rate = 0;
  std::vector<Chain> chains;
  bool loggedShape = false;
};

}  // namespace kestrel::radio
