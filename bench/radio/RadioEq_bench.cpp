// The radio filter's process call on 10 ms blocks at an unchanged shape, through the media
// client's real audio block. Reports ns per sample per channel (target: at most 3 on 48 kHz
// stereo). BM_ProcessAfterSilence times blocks of digital silence that follow a second of
// voice, where the filter state decays towards zero (target: within 1.5x of BM_Process at the
// same arguments).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>

#include "modules/radio-eq/ios/RadioEqProcessor.h"
#include "platform/rtc/AudioBuffer.h"

namespace {

using kestrel::radio::RadioEqProcessor;
using kestrel::rtc::AudioBuffer;

void fillVoiceLike(AudioBuffer& block, std::int64_t offset) {
  for (std::int64_t c = 0; c < block.channels(); ++c)
    for (std::int64_t f = 0; f < block.frames(); ++f) {
      const double t = static_cast<double>(offset + f) / 48000.0;
      block.channel(c)[f] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 440.0 * t) +
                                               3000.0 * std::sin(2 * M_PI * 2900.0 * t + c));
    }
}

void zero(AudioBuffer& block) {
  for (std::int64_t c = 0; c < block.channels(); ++c)
    for (std::int64_t f = 0; f < block.frames(); ++f) block.channel(c)[f] = 0.0f;
}

// Both cases report the same figure, so they can be read side by side.
void reportPerSample(benchmark::State& state, std::int64_t channels, std::int64_t frames) {
  const double samplesPerChannel =
      static_cast<double>(state.iterations()) * static_cast<double>(frames);
  // Seconds per sample per channel; printed with an SI prefix ("1.5n" is 1.5 ns).
  state.counters["per_sample_per_channel"] =
      benchmark::Counter(samplesPerChannel * static_cast<double>(channels),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(samplesPerChannel) * channels);
}

// State values of every chain that are subnormal: what makes silence slow where the CPU
// takes a slow path for them.
std::size_t subnormalState(const RadioEqProcessor& processor) {
  std::size_t n = 0;
  for (const auto& chain : processor.currentChains())
    for (const auto* s : {&chain.highPass, &chain.lowPass, &chain.presence})
      for (double v : {s->x1, s->x2, s->y1, s->y2}) n += std::fpclassify(v) == FP_SUBNORMAL;
  return n;
}

void BM_Process(benchmark::State& state) {
  const std::int64_t channels = state.range(0);
  const std::int64_t frames = state.range(1);
  RadioEqProcessor processor;
  processor.enabled = true;
  AudioBuffer block(channels, frames);
  fillVoiceLike(block, 0);
  processor.process(block);  // builds the chains; every later block has the same shape
  std::int64_t n = 0;
  for (auto _ : state) {
    // The filter works in place: refresh the input now and then so the signal stays a signal.
    if ((++n & 1023) == 0) {
      state.PauseTiming();
      fillVoiceLike(block, n * frames);
      state.ResumeTiming();
    }
    processor.process(block);
    benchmark::DoNotOptimize(block.channel(0)[0]);
  }
  reportPerSample(state, channels, frames);
}

// A second of voice, then five seconds of zeros before timing starts, so the state has
// finished its audible decay; the timed blocks are zeros too.
void BM_ProcessAfterSilence(benchmark::State& state) {
  const std::int64_t channels = state.range(0);
  const std::int64_t frames = state.range(1);
  RadioEqProcessor processor;
  processor.enabled = true;
  AudioBuffer block(channels, frames);
  for (std::int64_t n = 0; n < 100; ++n) {
    fillVoiceLike(block, n * frames);
    processor.process(block);
  }
  for (int n = 0; n < 500; ++n) {
    zero(block);  // the decaying state writes tiny values over the zeros
    processor.process(block);
  }
  // Left in the filter's state when timing starts; the slow case is when this is not 0.
  state.counters["subnormal_state_values"] = static_cast<double>(subnormalState(processor));
  std::int64_t n = 0;
  for (auto _ : state) {
    if ((++n & 1023) == 0) {
      state.PauseTiming();
      zero(block);
      state.ResumeTiming();
    }
    processor.process(block);
    benchmark::DoNotOptimize(block.channel(0)[0]);
  }
  reportPerSample(state, channels, frames);
}

#define RADIO_BLOCK_SHAPES \
  Args({2, 480})->Args({1, 480})->Args({6, 480})->Args({2, 441})->Args({2, 160})
BENCHMARK(BM_Process)->RADIO_BLOCK_SHAPES;
BENCHMARK(BM_ProcessAfterSilence)->RADIO_BLOCK_SHAPES;

}  // namespace

BENCHMARK_MAIN();
