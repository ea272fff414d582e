// Screen frames: half-size + JPEG of a 1170 x 2532 frame (NV12 and BGRA), the TurboJPEG floor
// for the already-halved frame, and frame messages through a real socket into the capturer.
#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "broadcast-extension/FrameGeometry.h"
#include "broadcast-extension/FrameMessage.h"
#include "broadcast-extension/SocketConnection.h"
#include "platform/coreimage/Context.h"
#include "platform/rtc/ScreenCapturer.h"
#include "tests/broadcast-streaming/TestSupport.h"

namespace {

using kestrel::coremedia::PixelBuffer;
using kestrel::coremedia::PixelFormat;
namespace coreimage = kestrel::coreimage;

// The source screen size; halfEvenSize turns it into 584 x 1266 (1170 / 2 = 585, low bit cleared
// gives 584; 2532 / 2 = 1266 stays).
constexpr std::size_t screenWidth = 1170;
constexpr std::size_t screenHeight = 2532;

// One context for the whole process, created at the first call and shared by every benchmark and
// every halfJpeg call.
coreimage::Context& context() {
  static auto shared = coreimage::Context::create({.cacheIntermediates = false});
  return *shared;
}

// Scales each axis by the ratio of the half-even size to the frame size (584 / 1170 and 1266 /
// 2532 here) and encodes at quality 0.8 in device RGB. A side below 4 gives no size; every caller
// here passes 1170 x 2532.
std::optional<std::vector<std::uint8_t>> halfJpeg(const std::shared_ptr<PixelBuffer>& frame) {
  auto size = kestrel::halfEvenSize(static_cast<std::int64_t>(frame->width()),
                                    static_cast<std::int64_t>(frame->height()));
  auto image = coreimage::Image(frame).applyingScale(
      static_cast<double>(size->width) / static_cast<double>(frame->width()),
      static_cast<double>(size->height) / static_cast<double>(frame->height()));
  return context().jpegRepresentation(image, coreimage::ColorSpace::deviceRGB, 0.8);
}

void halfSizeJpeg(benchmark::State& state, PixelFormat format) {
  // Seed 3 builds the same frame content that the TurboJPEG floor uses, so the two figures
  // describe the same picture.
  auto frame = kestrel::testing::screenFrame(format, screenWidth, screenHeight, 3);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = halfJpeg(frame);
    // Every iteration encodes the same frame, so the last size is the one reported as jpeg_bytes.
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_HalfSizeJpeg_NV12(benchmark::State& state) { halfSizeJpeg(state, PixelFormat::nv12); }
void BM_HalfSizeJpeg_BGRA(benchmark::State& state) { halfSizeJpeg(state, PixelFormat::bgra); }

// The floor: TurboJPEG alone, on the already-halved frame's planes (584 x 1266, 4:2:0).
void BM_TurboJpegFloor_HalvedNV12(benchmark::State& state) {
  auto frame = kestrel::testing::screenFrame(PixelFormat::nv12, screenWidth, screenHeight, 3);
  // The chroma plane of a 4:2:0 frame is half in each direction: 292 x 633 samples for a 584 x
  // 1266 luma plane.
  const int tw = 584, th = 1266, ctw = tw / 2, cth = th / 2;
  std::vector<std::uint8_t> y(tw * th), uv(ctw * 2 * cth), u(ctw * cth), v(ctw * cth);
  // All scaling happens before the timed loop, so only compression is measured. The box filter
  // halves luma from 1170 x 2532 to 584 x 1266.
  libyuv::ScalePlane(frame->planeData(0), static_cast<int>(frame->bytesPerRow(0)), screenWidth,
                     screenHeight, y.data(), tw, tw, th, libyuv::kFilterBox);
  // Scales the interleaved UV pairs from 585 x 1266 to 292 x 633; the destination stride is two
  // bytes per pair.
  libyuv::UVScale(frame->planeData(1), static_cast<int>(frame->bytesPerRow(1)), screenWidth / 2,
                  screenHeight / 2, uv.data(), ctw * 2, ctw, cth, libyuv::kFilterBox);
  // The planar compress call needs U and V in separate planes, so the interleaved result is split.
  libyuv::SplitUVPlane(uv.data(), ctw * 2, u.data(), ctw, v.data(), ctw, ctw, cth);
  tjhandle handle = tjInitCompress();
  // tjBufSize gives the worst-case JPEG size; with TJFLAG_NOREALLOC the encoder writes into this
  // buffer instead of allocating its own.
  std::vector<unsigned char> out(tjBufSize(tw, th, TJSAMP_420));
  const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
  int strides[3] = {tw, ctw, ctw};
  for (auto _ : state) {
    // Both are reset on every iteration because the compress call overwrites size with the
    // compressed length.
    unsigned char* data = out.data();
    unsigned long size = out.size();
    // Quality 80 matches the 0.8 used by halfJpeg.
    tjCompressFromYUVPlanes(handle, planes, tw, strides, th, TJSAMP_420, &data, &size, 80,
                            TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
  }
  tjDestroy(handle);
}

// Frame messages of the screen size through SocketConnection into the capturer, written the
// uploader's way (chunks of at most 65536 bytes on space events, one message in flight).
// Every message must arrive decoded, in order, and its JPEG byte for byte.
void BM_SocketIntoCapturer(benchmark::State& state) {
  // Eight frames with seeds 0, 11, ... 77, so consecutive messages differ and the callback can
  // pick the expected JPEG by index modulo 8.
  constexpr int distinct = 8;
  std::vector<std::vector<std::uint8_t>> jpegs, messages;
  for (int i = 0; i < distinct; ++i) {
    auto frame = kestrel::testing::screenFrame(PixelFormat::nv12, screenWidth, screenHeight, i * 11);
    jpegs.push_back(*halfJpeg(frame));
    // Orientations 1 to 8 in turn; each message carries the halved size 584 x 1266.
    messages.push_back(kestrel::frameMessage(jpegs.back(), 584, 1266, static_cast<std::uint32_t>(1 + i % 8)));
  }
  // The message count comes from the benchmark argument (2000 in the registration below).
  const int count = static_cast<int>(state.range(0));
  std::uint64_t lost = 0, corrupted = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A new temporary directory per iteration gives each capturer a fresh socket path.
    kestrel::testing::TempDir dir;
    auto track = kestrel::rtc::VideoTrack::create("bench");
    std::atomic<int> received{0};
    std::atomic<int> bad{0};
    // fetch_add gives the arrival position, so comparing against jpegs[index % 8] checks order as
    // well as content; a wrong size also counts as bad.
    track->setFrameCallback([&](const kestrel::rtc::VideoFrame& frame) {
      int index = received.fetch_add(1);
      auto jpeg = track->lastFrameJpeg();
      if (jpeg != jpegs[static_cast<std::size_t>(index % distinct)] || frame.buffer->width() != 584 ||
          frame.buffer->height() != 1266)
        ++bad;
    });
    // The capturer listens on the path before the connection is made to it.
    auto capturer = kestrel::rtc::ScreenCapturer::listen(dir.path() + "/rtc_SSFD", track);
    auto connection = kestrel::SocketConnection::connect(dir.path() + "/rtc_SSFD");

    // The write flow, on the socket thread.
    const std::vector<std::uint8_t>* pending = nullptr;
    std::int64_t offset = 0;
    std::mutex mutex;
    std::condition_variable idle;
    bool ready = false;
    // Runs on the socket thread. It writes chunks of at most 65536 bytes while the socket has
    // space and moves offset by what was actually written; when the message is complete it clears
    // pending and wakes the main thread for the next one. It returns early when space runs out and
    // is called again by onSpaceAvailable.
    auto flush = [&] {
      if (!pending) return;
      for (;;) {
        auto total = static_cast<std::int64_t>(pending->size());
        if (offset >= total) {
          pending = nullptr;
          offset = 0;
          std::lock_guard lock(mutex);
          ready = true;
          idle.notify_one();
          return;
        }
        if (!connection->hasSpaceAvailable()) return;
        auto written = connection->write(pending->data() + offset, std::min<std::int64_t>(total - offset, 65536));
        // A failed or empty write stops this pass; the next space event retries from the same
        // offset.
        if (written <= 0) return;
        offset += written;
      }
    };
    // The first message waits for this: ready starts false and is first set when the connection
    // opens.
    connection->onOpen = [&] {
      std::lock_guard lock(mutex);
      ready = true;
      idle.notify_one();
    };
    connection->onSpaceAvailable = flush;
    connection->open();

    auto start = std::chrono::steady_clock::now();
    // Each round waits until the previous message is fully written, so at most one message is in
    // flight.
    for (int i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] { return ready; });
        ready = false;
      }
      const auto* message = &messages[static_cast<std::size_t>(i % distinct)];
      // The closure runs later on the socket thread, so the message pointer is captured by value
      // rather than through the changing i.
      connection->enqueue([&, message] {
        pending = message;
        offset = 0;
        flush();
      });
    }
    // Waits at most 60 s; whatever has not arrived by then is counted as lost.
    kestrel::testing::waitFor([&] { return received.load() == count; }, std::chrono::seconds(60));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lost = static_cast<std::uint64_t>(count - received.load());
    // Corrupted counts both mismatched frames and frames the track reports as dropped.
    corrupted = static_cast<std::uint64_t>(bad.load()) + track->framesDropped();
    connection->close();
    // Closing the connection ends the track; the capturer is only released after the track reports
    // it has ended.
    kestrel::testing::waitFor([&] { return track->isEnded(); });
    capturer.reset();
  }
  // With one iteration these counters describe that single run of count messages.
  state.counters["frames_per_s"] = count / seconds;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["corrupted"] = static_cast<double>(corrupted);
  state.counters["message_bytes"] = static_cast<double>(messages[0].size());
}

}  // namespace

// Five repetitions, reporting only their aggregates.
BENCHMARK(BM_HalfSizeJpeg_NV12)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HalfSizeJpeg_BGRA)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TurboJpegFloor_HalvedNV12)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// One iteration of 2000 messages, timed in real time because the work is spread over the socket
// and capturer threads.
BENCHMARK(BM_SocketIntoCapturer)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
