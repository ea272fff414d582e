#include "modules/radio-eq/ios/RadioEqProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "platform/foundation/Log.h"
#include "tests/radio-eq/FakeBlock.h"
#include "tests/support/BuildFolders.h"

// Counts allocations, to show that filtering at an unchanged shape allocates nothing. The
// replacement pair is malloc/free on both sides; GCC cannot see that across the inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> allocations{0};
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrel::radio {
namespace {

using foundation::LogCapture;
using foundation::Value;
using test::FakeBlock;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The input generator that the reference script uses.
struct Lcg {
  std::uint32_t state;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>((static_cast<std::int32_t>(state >> 16) - 32768)) * 1.25f;
  }
};

std::shared_ptr<RadioEqProcessor> enabledProcessor() {
  auto p = std::make_shared<RadioEqProcessor>();
  p->enabled = true;
  return p;
}

void fill(FakeBlock& block, std::uint32_t seed) {
  Lcg gen{seed};
  for (auto& ch : block.data)
    for (auto& s : ch) s = gen.next();
}

// Every filter state value of every chain, for "nothing changed" checks.
std::vector<double> stateOf(const RadioEqProcessor& p) {
  std::vector<double> out{static_cast<double>(p.currentRate())};
  for (auto& c : p.currentChains())
    for (auto* b : {&c.highPass, &c.lowPass, &c.presence})
      out.insert(out.end(), {b->b0, b->b1, b->b2, b->a1, b->a2, b->x1, b->x2, b->y1, b->y2});
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return false;
  return true;
}

// What a fresh one-channel processor makes of these samples.
std::vector<float> freshOutput(const std::vector<float>& in) {
  auto p = enabledProcessor();
  FakeBlock block(1, static_cast<std::int64_t>(in.size()));
  block.data[0] = in;
  p->process(block);
  return block.data[0];
}

TEST(RadioEqProcessor, MatchesIndependentReferenceForEveryRateAndChannelCount) {
  std::ifstream file(kestrel::testing::sourceFolder() / "tests/radio-eq/reference/expected.txt");
  ASSERT_TRUE(file) << "reference outputs missing";
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.rfind("case ", 0) != 0) continue;
    std::istringstream head(line.substr(5));
    std::int64_t rate = 0, channels = 0, blocks = 0;
    std::uint32_t seed = 0;
    head >> rate >> channels >> blocks >> seed;
    SCOPED_TRACE(line);
    ++cases;
    auto p = enabledProcessor();
    Lcg gen{seed};
    const std::int64_t frames = rate / 100;
    for (std::int64_t b = 0; b < blocks; ++b) {
      FakeBlock block(channels, frames);
      for (auto& ch : block.data)
        for (auto& s : ch) s = gen.next();
      p->process(block);
      for (std::int64_t c = 0; c < channels; ++c) {
        ASSERT_TRUE(std::getline(file, line));
        ASSERT_EQ(line.size(), static_cast<std::size_t>(frames * 8));
        for (std::int64_t f = 0; f < frames; ++f) {
          auto expected =
              static_cast<std::uint32_t>(std::stoul(line.substr(f * 8, 8), nullptr, 16));
          ASSERT_EQ(bits(block.data[c][f]), expected)
              << "block " << b << " channel " << c << " frame " << f;
        }
      }
    }
  }
  EXPECT_EQ(cases, 15);
}

TEST(RadioEqProcessor, DisabledLeavesBlocksAndStateUntouched) {
  LogCapture log;
  auto p = enabledProcessor();
  FakeBlock warm(2, 480);
  fill(warm, 1);
  p->process(warm);
  auto before = stateOf(*p);
  p->enabled = false;
  FakeBlock block(2, 480);
  fill(block, 2);
  block.data[0][3] = std::numeric_limits<float>::quiet_NaN();
  auto original = block.data;
  p->process(block);
  EXPECT_TRUE(sameBits(block.data[0], original[0]));
  EXPECT_TRUE(sameBits(block.data[1], original[1]));
  EXPECT_EQ(stateOf(*p), before);
  EXPECT_EQ(log.lines().size(), 1u);  // only the first, enabled block's line

  // Switched on again, filtering goes on from the frozen state.
  p->enabled = true;
  FakeBlock cont(2, 480);
  fill(cont, 3);
  auto contInput = cont.data[0];
  p->process(cont);
  EXPECT_FALSE(sameBits(cont.data[0], freshOutput(contInput)));
}

TEST(RadioEqProcessor, BlocksItCannotHandleAreLeftUntouched) {
  struct Case {
    const char* what;
    Value channels, frames;
  };
  const std::int64_t overflowing = std::numeric_limits<std::int64_t>::max() / 100 + 1;
  const Case cases[] = {
      {"no channels", Value(0), Value(480)},
      {"no frames", Value(2), Value(0)},
      {"negative channels", Value(-1), Value(480)},
      {"missing channel count", Value(), Value(480)},
      {"missing frame count", Value(2), Value()},
      {"channel count as text", Value("2"), Value(480)},
      {"frame count as Boolean", Value(2), Value(true)},
      {"22050 Hz", Value(2), Value(220)},
      {"96000 Hz", Value(2), Value(960)},
      {"100 Hz", Value(2), Value(1)},
      {"frames x 100 overflows", Value(2), Value(overflowing)},
      {"negative frames", Value(2), Value(-480)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto p = enabledProcessor();
    FakeBlock block(2, 480);
    fill(block, 4);
    block.channelsValue = c.channels;
    block.framesValue = c.frames;
    auto original = block.data;
    p->process(block);
    EXPECT_TRUE(sameBits(block.data[0], original[0]) && sameBits(block.data[1], original[1]));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(p->currentRate(), 0);
    EXPECT_TRUE(p->currentChains().empty());
    EXPECT_FALSE(p->hasLoggedShape());
  }
}

TEST(RadioEqProcessor, WritesTheFrameShapeLineOncePerProcessor) {
  LogCapture log;
  auto p = enabledProcessor();
  FakeBlock block(1, 480);
  p->process(block);
  p->initialize(16000, 2);
  FakeBlock other(2, 160);
  p->process(other);
  p->release();
  p->process(block);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[RadioEq] frame shape: channels=1 frames=480 rate=48000"});
  auto second = enabledProcessor();
  FakeBlock six(6, 441);
  second->process(six);
  EXPECT_EQ(log.lines().back(), "[RadioEq] frame shape: channels=6 frames=441 rate=44100");
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(RadioEqProcessor, ShapeChangesAndInitialiseRestartEveryChannel) {
  auto p = enabledProcessor();
  p->initialize(44100, 2);  // the arguments are not used
  FakeBlock mono(1, 480);
  fill(mono, 5);
  p->process(mono);
  EXPECT_EQ(p->currentRate(), 48000);
  ASSERT_EQ(p->currentChains().size(), 1u);

  // One to two channels: channel 0 loses its state too.
  FakeBlock stereo(2, 480);
  fill(stereo, 6);
  auto in0 = stereo.data[0], in1 = stereo.data[1];
  p->process(stereo);
  EXPECT_EQ(p->currentChains().size(), 2u);
  EXPECT_TRUE(sameBits(stereo.data[0], freshOutput(in0)));
  EXPECT_TRUE(sameBits(stereo.data[1], freshOutput(in1)));

  // Same shape keeps state; a rate change rebuilds; back again rebuilds.
  FakeBlock same(2, 480);
  fill(same, 7);
  auto sameIn = same.data[0];
  p->process(same);
  EXPECT_FALSE(sameBits(same.data[0], freshOutput(sameIn)));
  FakeBlock slower(2, 160);
  fill(slower, 8);
  auto slowIn = slower.data[1];
  p->process(slower);
  EXPECT_EQ(p->currentRate(), 16000);
  EXPECT_TRUE(sameBits(slower.data[1], freshOutput(slowIn)));

  // Initialise and release between blocks of one shape restart from zero state.
  for (bool useRelease : {false, true}) {
    FakeBlock a(2, 160), b(2, 160);
    fill(a, 9);
    fill(b, 10);
    auto bIn = b.data[0];
    p->process(a);
    if (useRelease)
      p->release();
    else
      p->initialize(16000, 2);
    EXPECT_EQ(p->currentRate(), 0);
    EXPECT_TRUE(p->currentChains().empty());
    p->process(b);
    EXPECT_TRUE(sameBits(b.data[0], freshOutput(bIn)));
  }
}

TEST(RadioEqProcessor, SkipsChannelsWithoutSamples) {
  auto p = enabledProcessor();
  FakeBlock block(3, 480);
  fill(block, 11);
  block.nullChannels = {1};
  auto original = block.data;
  p->process(block);
  EXPECT_TRUE(sameBits(block.data[1], original[1]));
  EXPECT_TRUE(sameBits(block.data[0], freshOutput(original[0])));
  EXPECT_TRUE(sameBits(block.data[2], freshOutput(original[2])));
  const auto& skipped = p->currentChains()[1];
  EXPECT_EQ(skipped.highPass.x1, 0.0);
  EXPECT_EQ(skipped.presence.y1, 0.0);

  // A block whose class has no accessor: untouched, though the line and the rebuild happen.
  LogCapture log;
  auto q = enabledProcessor();
  FakeBlock bare(2, 320);
  fill(bare, 12);
  bare.withAccessor = false;
  auto bareIn = bare.data;
  q->process(bare);
  EXPECT_TRUE(sameBits(bare.data[0], bareIn[0]) && sameBits(bare.data[1], bareIn[1]));
  EXPECT_EQ(q->currentRate(), 32000);
  EXPECT_EQ(q->currentChains().size(), 2u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A chain with state must not be stepped at all for a channel without samples: stepping it
// over zeros would look the same as skipping it on a fresh processor, but not here.
TEST(RadioEqProcessor, AChannelWithoutSamplesKeepsTheStateItHad) {
  struct Case {
    std::int64_t channels;
    std::int64_t missing;  // the channel whose accessor answers null
  };
  for (const Case& c : {Case{2, 0}, Case{2, 1}, Case{3, 1}, Case{3, 2}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.channels << " channels, channel " << c.missing << " without samples");
    // Two processors with the same history; `twin` gets every channel of the last block.
    auto p = enabledProcessor(), twin = enabledProcessor();
    for (std::uint32_t seed : {16u, 17u}) {
      FakeBlock warm(c.channels, 480), same(c.channels, 480);
      fill(warm, seed);
      fill(same, seed);
      p->process(warm);
      twin->process(same);
    }
    const auto chainBefore = stateOf(*p);
    FakeBlock block(c.channels, 480), full(c.channels, 480);
    fill(block, 18);
    fill(full, 18);
    block.nullChannels = {c.missing};
    const auto original = block.data;
    p->process(block);
    twin->process(full);

    const auto after = stateOf(*p), twinAfter = stateOf(*twin);
    ASSERT_EQ(after.size(), chainBefore.size());
    for (std::int64_t ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE(::testing::Message() << "channel " << ch);
      const auto first = 1 + static_cast<std::size_t>(ch) * 27, last = first + 27;
      const auto& expected = ch == c.missing ? chainBefore : twinAfter;
      for (std::size_t i = first; i < last; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(after[i]), std::bit_cast<std::uint64_t>(expected[i]))
            << "state value " << i - first;
      const auto& samples = ch == c.missing ? original[ch] : full.data[ch];
      EXPECT_TRUE(sameBits(block.data[ch], samples));
    }
  }
}

TEST(RadioEqProcessor, ChannelsSharingSamplesAreFilteredOneAfterTheOther) {
  auto p = enabledProcessor();
  FakeBlock block(2, 80);
  fill(block, 13);
  block.aliasToFirst = {1};
  auto in = block.data[0];
  p->process(block);
  EXPECT_TRUE(sameBits(block.data[0], freshOutput(freshOutput(in))));
}

TEST(RadioEqProcessor, ClampsToPlusMinus32767AndWritesNaNThrough) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float first;
    float expected;
  };
  for (auto c :
       {Case{1e9f, 32767.0f}, Case{-1e9f, -32767.0f}, Case{inf, 32767.0f}, Case{-inf, -32767.0f}}) {
    auto p = enabledProcessor();
    FakeBlock block(1, 80);
    block.data[0][0] = c.first;
    p->process(block);
    EXPECT_EQ(bits(block.data[0][0]), bits(c.expected)) << c.first;
    if (std::isinf(c.first)) {
      EXPECT_TRUE(std::isnan(block.data[0][1]));  // the state went non-finite
    }
  }
  auto p = enabledProcessor();
  FakeBlock block(2, 80);
  block.data[0][0] = std::numeric_limits<float>::quiet_NaN();
  p->process(block);
  for (float s : block.data[0]) EXPECT_TRUE(std::isnan(s));
  for (float s : block.data[1]) EXPECT_EQ(s, 0.0f);  // the other channel is unaffected
  FakeBlock next(2, 80);
  p->process(next);
  EXPECT_TRUE(std::isnan(next.data[0][79]));  // until the next rebuild
  FakeBlock rebuilt(2, 160);
  p->process(rebuilt);
  EXPECT_EQ(rebuilt.data[0][0], 0.0f);
}

// The filter takes a frame by one of several paths: a mono channel, either lane of a channel pair,
// the last frame of a pair when the frame count is odd, and the lone last channel of an odd
// channel count. Each clamps on its own, so each is driven far out of range in both directions
// at 480 and 441 frames. The output for a constant input of either sign never falls below about
// 3% of it (where the high-pass undershoots), far beyond +-32767 for these levels, so every frame
// must come out exactly at the bound; a NaN goes through unchanged, and from the first frame on it
// fills only its own channel.
TEST(RadioEqProcessor, ClampsEveryFrameOnEveryPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  enum class NaNAt { nowhere, everyLastFrame, lastChannelFromTheStart };
  for (std::int64_t channels : {1, 2, 3})
    for (std::int64_t frames : {480, 441})
      for (float level : {1e9f, -1e9f, 1e30f, -1e30f})
        for (NaNAt nanAt :
             {NaNAt::nowhere, NaNAt::everyLastFrame, NaNAt::lastChannelFromTheStart}) {
          SCOPED_TRACE(::testing::Message()
                       << channels << " channels, " << frames << " frames, level " << level
                       << ", NaN case " << static_cast<int>(nanAt));
          // Neighbouring channels, so the two lanes of a pair, go opposite ways.
          auto sign = [](std::int64_t c) { return c % 2 == 0 ? 1.0f : -1.0f; };
          FakeBlock block(channels, frames);
          for (std::int64_t c = 0; c < channels; ++c)
            std::fill(block.data[c].begin(), block.data[c].end(), sign(c) * level);
          if (nanAt == NaNAt::everyLastFrame)
            for (auto& samples : block.data) samples.back() = nan;
          if (nanAt == NaNAt::lastChannelFromTheStart) block.data.back().front() = nan;

          enabledProcessor()->process(block);
          for (std::int64_t c = 0; c < channels; ++c) {
            const float bound = std::copysign(32767.0f, sign(c) * level);
            for (std::int64_t f = 0; f < frames; ++f) {
              const bool nanHere = (nanAt == NaNAt::everyLastFrame && f == frames - 1) ||
                                   (nanAt == NaNAt::lastChannelFromTheStart && c == channels - 1);
              const float out = block.data[c][f];
              if (nanHere) {
                ASSERT_TRUE(std::isnan(out)) << "channel " << c << " frame " << f << ": " << out;
              } else {
                ASSERT_EQ(bits(out), bits(bound))
                    << "channel " << c << " frame " << f << ": " << out;
              }
            }
          }
        }
}

TEST(RadioEqProcessor, ConstantInputSettlesAtTheDryShare) {
  auto p = enabledProcessor();
  float last = 0;
  for (int b = 0; b < 100; ++b) {
    FakeBlock block(1, 480);
    for (auto& s : block.data[0]) s = 10000.0f;
    p->process(block);
    last = block.data[0][479];
  }
  EXPECT_NEAR(last, 1416.0f, 0.5f);
}

TEST(RadioEqProcessor, AnswersTheMediaClientsCallsByName) {
  auto p = enabledProcessor();
  EXPECT_EQ(p->objectClass().name(), "RadioEqProcessor");
  for (auto sel :
       {"initializeWithSampleRate:channels:", "processAudioBuffer:", "releaseProcessing"})
    EXPECT_TRUE(p->respondsToSelector(sel)) << sel;
  auto block = std::make_shared<FakeBlock>(1, 480);
  fill(*block, 14);
  auto in = block->data[0];
  std::array<Value, 1> arg{Value(std::static_pointer_cast<foundation::Object>(block))};
  p->perform("processAudioBuffer:", arg);
  EXPECT_TRUE(sameBits(block->data[0], freshOutput(in)));
  std::array<Value, 2> init{Value(48000), Value(1)};
  p->perform("initializeWithSampleRate:channels:", init);
  EXPECT_TRUE(p->currentChains().empty());
}

TEST(RadioEqProcessor, AllocatesNothingAtAnUnchangedShape) {
  auto p = enabledProcessor();
  FakeBlock block(2, 480);
  fill(block, 15);
  p->process(block);
  const long before = allocations.load();
  for (int i = 0; i < 10; ++i) p->process(block);
  EXPECT_EQ(allocations.load(), before);
}

}  // namespace
}  // namespace kestrel::radio
