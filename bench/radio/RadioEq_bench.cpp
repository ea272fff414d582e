// The radio filter's process call on 10 ms blocks at an unchanged shape, through the media
// client's real audio block. Reports ns per sample per channel (target: at most 3 on 48 kHz
// stereo).
#include <benchmark/benchmark.h>

#include <cmath>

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
  const double samplesPerChannel =
      static_cast<double>(state.iterations()) * static_cast<double>(frames);
  // Seconds per sample per channel; printed with an SI prefix ("1.5n" is 1.5 ns).
  state.counters["per_sample_per_channel"] =
      benchmark::Counter(samplesPerChannel * static_cast<double>(channels),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(samplesPerChannel) * channels);
}

BENCHMARK(BM_Process)
    ->Args({2, 480})
    ->Args({1, 480})
    ->Args({6, 480})
    ->Args({2, 441})
    ->Args({2, 160});

}  // namespace

BENCHMARK_MAIN();
