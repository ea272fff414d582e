// The filter after voice followed by digital silence, and the caller's floating-point mode
// around a process call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "tests/radio-eq/FakeBlock.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace kestrel::radio {
namespace {

using test::FakeBlock;

// The thread's floating-point control mode, without status flags (which filtering may raise).
#if defined(__SSE2__)
constexpr bool kFlushesHere = true;
using Mode = unsigned;
constexpr Mode kFlushBits = 0x8040;        // FTZ, DAZ
constexpr Mode kRoundTowardZero = 0x6000;  // RC = 11
Mode currentMode() { return _mm_getcsr() & ~Mode{0x3f}; }
void setMode(Mode m) { _mm_setcsr(m); }
#elif defined(__aarch64__)
constexpr bool kFlushesHere = true;
using Mode = std::uint64_t;
constexpr Mode kFlushBits = Mode{1} << 24;        // FZ
constexpr Mode kRoundTowardZero = Mode{3} << 22;  // RMode = 11
Mode currentMode() {
  Mode m;
  asm volatile("mrs %0, fpcr" : "=r"(m));
  return m;
}
void setMode(Mode m) { asm volatile("msr fpcr, %0" : : "r"(m) : "memory"); }
#else
constexpr bool kFlushesHere = false;
#endif

// Restores the test thread's mode whatever a case leaves behind.
#if defined(__SSE2__) || defined(__aarch64__)
class KeepMode {
 public:
  KeepMode() : saved(currentMode()) {}
  ~KeepMode() { setMode(saved); }
  const Mode saved;
};
#endif

std::shared_ptr<RadioEqProcessor> enabledProcessor() {
  auto p = std::make_shared<RadioEqProcessor>();
  p->enabled = true;
  return p;
}

// A voiced sound on the 16-bit scale: 130 Hz and its harmonics, rising and falling three
// times a second, whole numbers as from 16-bit audio; each channel a little out of phase.
void fillVoice(FakeBlock& block, std::int64_t rate, std::int64_t firstFrame) {
  for (std::size_t c = 0; c < block.data.size(); ++c)
    for (std::size_t f = 0; f < block.data[c].size(); ++f) {
      const double t = static_cast<double>(firstFrame + static_cast<std::int64_t>(f)) /
                       static_cast<double>(rate);
      double v = 0;
      for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 130.0 * h * t + 0.7 * c) / h;
      block.data[c][f] = static_cast<float>(
          std::nearbyint(6000.0 * v * (0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t))));
    }
}

int subnormalsIn(const RadioEqProcessor& p) {
  int n = 0;
  for (const auto& chain : p.currentChains())
    for (const auto* s : {&chain.highPass, &chain.lowPass, &chain.presence})
      for (double v : {s->x1, s->x2, s->y1, s->y2}) n += std::fpclassify(v) == FP_SUBNORMAL;
  return n;
}

bool allStateZero(const RadioEqProcessor& p) {
  for (const auto& chain : p.currentChains())
    for (const auto* s : {&chain.highPass, &chain.lowPass, &chain.presence})
      for (double v : {s->x1, s->x2, s->y1, s->y2})
        if (v != 0.0) return false;
  return true;
}

// Decaying over silence, the state goes from normal values straight to zero. Left to decay
// through subnormals it can settle on a few of them for good, and each operation on them is
// many times slower on some CPUs, block after block.
TEST(RadioEqFlushToZero, StateAfterVoiceThenSilenceIsZeroNeverSubnormal) {
  if (!kFlushesHere) GTEST_SKIP() << "no flush-to-zero mode on this CPU";
  for (std::int64_t rate : {8000, 16000, 32000, 44100, 48000})
    for (std::int64_t channels : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels");
      auto p = enabledProcessor();
      const std::int64_t frames = rate / 100;
      FakeBlock block(channels, frames);
      for (std::int64_t b = 0; b < 100; ++b) {  // 1 s of voice
        fillVoice(block, rate, b * frames);
        p->process(block);
      }
      int blocksWithSubnormals = 0;
      for (std::int64_t b = 0; b < 300; ++b) {  // 3 s of zeros
        for (auto& ch : block.data) std::fill(ch.begin(), ch.end(), 0.0f);
        p->process(block);
        if (subnormalsIn(*p) > 0) ++blocksWithSubnormals;
      }
      EXPECT_EQ(blocksWithSubnormals, 0);
      EXPECT_TRUE(allStateZero(*p));
      for (const auto& ch : block.data)
        for (float s : ch) ASSERT_EQ(s, 0.0f);
    }
}

#if defined(__SSE2__) || defined(__aarch64__)
// The caller's mode is the caller's: the process call sets flushing for its pass only and puts
// back exactly what it found, also when filtering ends by an exception.
TEST(RadioEqFlushToZero, LeavesTheCallersFloatingPointModeAsItFoundIt) {
  KeepMode keep;
  const Mode usual = keep.saved & ~kFlushBits;
  struct Caller {
    const char* what;
    Mode mode;
  };
  const Caller callers[] = {
    {"flushing off", usual},
    {"flushing already on", usual | kFlushBits},
#if defined(__SSE2__)
    {"flush-to-zero without denormals-are-zero", usual | 0x8000},
    {"denormals-are-zero without flush-to-zero", usual | 0x0040},
#endif
    {"rounding toward zero", usual | kRoundTowardZero},
    {"rounding toward zero, flushing on", usual | kRoundTowardZero | kFlushBits},
  };
  struct Block {
    const char* what;
    std::int64_t channels, frames;
    bool throws;
  };
  const Block blocks[] = {
      {"stereo 48 kHz", 2, 480, false},
      {"mono 44.1 kHz", 1, 441, false},
      {"three channels, the accessor of the last throws", 3, 160, true},
  };
  for (const auto& caller : callers)
    for (const auto& b : blocks) {
      SCOPED_TRACE(testing::Message() << caller.what << "; " << b.what);
      auto p = enabledProcessor();
      FakeBlock block(b.channels, b.frames);
      fillVoice(block, b.frames * 100, 0);
      if (b.throws) block.throwingChannels = {b.channels - 1};
      bool threw = false;
      setMode(caller.mode);
      try {
        p->process(block);
      } catch (const std::runtime_error&) {
        threw = true;  // the accessor's, let through by the filter
      }
      const Mode after = currentMode();
      setMode(keep.saved);
      EXPECT_EQ(after, caller.mode);
      EXPECT_EQ(threw, b.throws);
    }
}
#endif

}  // namespace
}  // namespace kestrel::radio
