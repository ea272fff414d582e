/*
 * Tests CMTime arithmetic, PixelBuffer planes and sample attachments, and the image context that
 * scales a pixel buffer and encodes it as JPEG. The scaling checks decode the JPEG with
 * JpegDecoder and compare pixels to the expected colour. solid fills a frame with one colour in
 * BGRA or NV12, and checker alternates single pixels so that a correct area average is mid grey. A
 * last test encodes one image on two threads through one shared context and requires identical
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/coreimage/Context.h"
#include "platform/coremedia/CoreMedia.h"
#include "platform/rtc/JpegDecoder.h"

namespace kestrel {
namespace {

using coremedia::CMTime;
using coremedia::PixelBuffer;
using coremedia::PixelFormat;

TEST(CMTimeTest, SubtractAndSeconds) {
  // seconds of an invalid time is NaN, and subtracting an invalid time gives an invalid result.
  EXPECT_TRUE(std::isnan(coremedia::seconds(CMTime::invalid())));
  EXPECT_FALSE(coremedia::subtract(CMTime::make(5, 60), CMTime::invalid()).isValid());
  // 63/60 minus 60/60 is 3/60, which is 0.05 seconds.
  EXPECT_DOUBLE_EQ(coremedia::seconds(coremedia::subtract(CMTime::make(63, 60), CMTime::make(60, 60))), 0.05);
  // Different timescales meet exactly.
  CMTime mixed = coremedia::subtract(CMTime::make(1, 10), CMTime::make(1, 1000));
  // 1/10 is 100/1000, and minus 1/1000 gives 99 at the finer timescale 1000.
  EXPECT_EQ(mixed.value, 99);
  EXPECT_EQ(mixed.timescale, 1000);
  // Going backwards gives a negative difference.
  EXPECT_LT(coremedia::seconds(coremedia::subtract(CMTime::make(1, 60), CMTime::make(2, 60))), 0);
  // Epochs must match.
  CMTime other = CMTime::make(1, 60);
  other.epoch = 1;
  // Times in different epochs cannot be subtracted, so the result is invalid.
  EXPECT_FALSE(coremedia::subtract(CMTime::make(2, 60), other).isValid());
  // Infinities and overflow.
  CMTime inf{0, 1, CMTime::flagValid | CMTime::flagPositiveInfinity, 0};
  EXPECT_TRUE(std::isinf(coremedia::seconds(coremedia::subtract(inf, CMTime::make(1, 1)))));
  // Infinity minus a finite time stays infinite; infinity minus itself has no value and reads as
  // NaN.
  EXPECT_TRUE(std::isnan(coremedia::seconds(coremedia::subtract(inf, inf))));
  // At the common timescale 7, INT64_MAX times 7 no longer fits 64 bits, yet the difference stays
  // valid and above 1e18 seconds.
  CMTime huge = coremedia::subtract(CMTime::make(INT64_MAX, 1), CMTime::make(-INT64_MAX, 7));
  EXPECT_TRUE(huge.isValid());
  EXPECT_GT(coremedia::seconds(huge), 1e18);
}

TEST(PixelBufferTest, PlanesAndAttachments) {
  auto nv12 = PixelBuffer::create(PixelFormat::nv12, 7, 9);
  ASSERT_TRUE(nv12);
  EXPECT_EQ(nv12->planeCount(), 2u);
  // The NV12 chroma plane is half size rounded up, so 7x9 gives 4x5; with Cb and Cr interleaved a
  // row holds at least 8 bytes.
  EXPECT_EQ(nv12->planeWidth(1), 4u);
  EXPECT_EQ(nv12->planeHeight(1), 5u);
  EXPECT_GE(nv12->bytesPerRow(1), 8u);
  // A zero width and a width of 20000 both give no buffer.
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 0, 4));
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::bgra, 20000, 4));

  auto sample = coremedia::SampleBuffer::video(nv12, CMTime::make(1, 60));
  // No orientation until one is set; asInteger then reads back the stored 6.
  EXPECT_EQ(sample.attachment(coremedia::videoOrientationKey), nullptr);
  sample.setAttachment(coremedia::videoOrientationKey, 6);
  ASSERT_NE(sample.attachment(coremedia::videoOrientationKey), nullptr);
  EXPECT_EQ(sample.attachment(coremedia::videoOrientationKey)->asInteger(), 6);
}

// A frame of one colour, in either format; its JPEG must decode to the target size and about
// the same colour (no channel swapped, no chroma lost).
std::shared_ptr<PixelBuffer> solid(PixelFormat format, std::size_t w, std::size_t h) {
  auto buffer = PixelBuffer::create(format, w, h);
  if (format == PixelFormat::bgra) {
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        std::uint8_t* p = buffer->planeData(0) + y * buffer->bytesPerRow(0) + 4 * x;
        p[0] = 40, p[1] = 90, p[2] = 200, p[3] = 255;  // B, G, R
      }
  } else {
    // The same colour in full-range BT.601 YCbCr: R 200, G 90, B 40.
    for (std::size_t y = 0; y < h; ++y)
      std::fill_n(buffer->planeData(0) + y * buffer->bytesPerRow(0), w, 117);
    // Each chroma sample holds Cb 84 then Cr 187, interleaved, over the luma 117 filled above.
    for (std::size_t y = 0; y < buffer->planeHeight(1); ++y)
      for (std::size_t x = 0; x < buffer->planeWidth(1); ++x) {
        std::uint8_t* p = buffer->planeData(1) + y * buffer->bytesPerRow(1) + 2 * x;
        p[0] = 84, p[1] = 187;
      }
  }
  return buffer;
}

TEST(ImageContextTest, ScalesToTheExactTargetAndKeepsColourInBothFormats) {
  auto context = coreimage::Context::create();
  rtc::JpegDecoder decoder;
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::bgra}) {
    auto source = solid(format, 1170, 2532);
    // These factors land exactly on 584x1266 from 1170x2532.
    auto image = coreimage::Image(source).applyingScale(584.0 / 1170.0, 1266.0 / 2532.0);
    ASSERT_EQ(image.width(), 584);
    ASSERT_EQ(image.height(), 1266);
    auto jpeg = context->jpegRepresentation(image, coreimage::ColorSpace::deviceRGB, 0.8);
    ASSERT_TRUE(jpeg);
    auto decoded = PixelBuffer::create(PixelFormat::bgra, 584, 1266);
    ASSERT_TRUE(decoder.decode(jpeg->data(), jpeg->size(), *decoded));
    // Row 600, column 300 lies inside the 584x1266 output; its B, G, R bytes must be within 6 of
    // 40, 90, 200.
    const std::uint8_t* p = decoded->planeData(0) + 600 * decoded->bytesPerRow(0) + 4 * 300;
    EXPECT_NEAR(p[0], 40, 6);
    EXPECT_NEAR(p[1], 90, 6);
    EXPECT_NEAR(p[2], 200, 6);
  }
  // Empty images and enlargements give nothing.
  EXPECT_FALSE(context->jpegRepresentation(coreimage::Image(nullptr), coreimage::ColorSpace::deviceRGB, 0.8));
  // Scaling by 2 is an enlargement, which jpegRepresentation refuses like an empty image.
  auto small = coreimage::Image(solid(PixelFormat::bgra, 8, 8)).applyingScale(2, 2);
  EXPECT_FALSE(context->jpegRepresentation(small, coreimage::ColorSpace::deviceRGB, 0.8));
}

// A pixel-sized black/white checker (NV12: luma 0/255 and Cb/Cr swinging 64/192 per sample;
// BGRA: black and white). A box filter averages every target pixel to mid grey; a filter that
// samples instead of averaging shows bands of black or white (or tint) where it hits one pixel.
std::shared_ptr<PixelBuffer> checker(PixelFormat format, std::size_t w, std::size_t h) {
  auto buffer = PixelBuffer::create(format, w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Neighbouring pixels alternate 0 and 255 in both directions, so every 2x2 area averages to
      // mid grey.
      const std::uint8_t value = (x + y) % 2 ? 255 : 0;
      if (format == PixelFormat::bgra)
        std::fill_n(buffer->planeData(0) + y * buffer->bytesPerRow(0) + 4 * x, 3, value);
      else
        buffer->planeData(0)[y * buffer->bytesPerRow(0) + x] = value;
    }
  if (format == PixelFormat::nv12)
    for (std::size_t y = 0; y < buffer->planeHeight(1); ++y)
      for (std::size_t x = 0; x < buffer->planeWidth(1); ++x) {
        std::uint8_t* p = buffer->planeData(1) + y * buffer->bytesPerRow(1) + 2 * x;
        // Cb and Cr swing in opposite phase, so a filter that picks single samples shows a tint
        // while an average comes back to neutral.
        p[0] = (x + y) % 2 ? 192 : 64;
        p[1] = (x + y) % 2 ? 64 : 192;
      }
  return buffer;
}

// The screen-frame path: half size with even sides, for screen sizes and odd small ones.
TEST(ImageContextTest, HalvesFramesByAveragingAreas) {
  struct Case {
    std::size_t w, h;
    int tw, th;
  };
  // Each target is half the side rounded down to even: 1179 gives 589.5, then 588; 750 gives 374;
  // 7 gives 2 and 9 gives 4.
  const Case cases[] = {{1170, 2532, 584, 1266}, {1179, 2556, 588, 1278}, {750, 750, 374, 374},
                        {7, 9, 2, 4},            {4, 4, 2, 2},            {640, 480, 320, 240}};
  auto context = coreimage::Context::create();
  rtc::JpegDecoder decoder;
  for (PixelFormat format : {PixelFormat::nv12, PixelFormat::bgra}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (format == PixelFormat::nv12 ? "NV12 " : "BGRA ") << c.w
                                      << "x" << c.h);
      // sx and sy are target over source, for example 2/7 and 4/9 in the 7x9 case.
      const double sx = static_cast<double>(c.tw) / static_cast<double>(c.w);
      const double sy = static_cast<double>(c.th) / static_cast<double>(c.h);
      struct Expect {
        std::shared_ptr<PixelBuffer> source;
        int b, g, r, tolerance;
      };
      // The solid frame must keep its colour and the checker must average to 128 in each channel,
      // within 8 at every pixel.
      for (const Expect& expect : {Expect{solid(format, c.w, c.h), 40, 90, 200, 8},
                                   Expect{checker(format, c.w, c.h), 128, 128, 128, 8}}) {
        auto image = coreimage::Image(expect.source).applyingScale(sx, sy);
        auto jpeg = context->jpegRepresentation(image, coreimage::ColorSpace::deviceRGB, 0.8);
        ASSERT_TRUE(jpeg);
        // size reads the dimensions from the JPEG before a full decode, so a wrong target fails
        // before any pixel check.
        auto size = decoder.size(jpeg->data(), jpeg->size());
        ASSERT_TRUE(size);
        ASSERT_EQ(size->width, c.tw);
        ASSERT_EQ(size->height, c.th);
        auto decoded = PixelBuffer::create(PixelFormat::bgra, static_cast<std::size_t>(c.tw),
                                           static_cast<std::size_t>(c.th));
        ASSERT_TRUE(decoder.decode(jpeg->data(), jpeg->size(), *decoded));
        int worst = 0;
        for (int y = 0; y < c.th; ++y)
          for (int x = 0; x < c.tw; ++x) {
            const std::uint8_t* p = decoded->planeData(0) +
                                    static_cast<std::size_t>(y) * decoded->bytesPerRow(0) +
                                    4 * static_cast<std::size_t>(x);
            // Keeps the largest channel error over the whole image, so a single banded row or
            // column fails the check.
            worst = std::max({worst, std::abs(p[0] - expect.b), std::abs(p[1] - expect.g),
                              std::abs(p[2] - expect.r)});
          }
        EXPECT_LE(worst, expect.tolerance);
      }
    }
  }
}

TEST(ImageContextTest, TwoThreadsShareOneContext) {
  auto context = coreimage::Context::create();
  auto source = solid(PixelFormat::nv12, 640, 480);
  auto image = coreimage::Image(source).applyingScale(0.5, 0.5);
  // The single-threaded result is the reference each concurrent encoding must equal byte for byte.
  const auto reference = context->jpegRepresentation(image, coreimage::ColorSpace::deviceRGB, 0.8);
  ASSERT_TRUE(reference);
  std::atomic<int> mismatches{0};
  auto work = [&] {
    for (int i = 0; i < 30; ++i) {
      auto jpeg = context->jpegRepresentation(image, coreimage::ColorSpace::deviceRGB, 0.8);
      // Counts failed and differing encodings alike.
      if (!jpeg || *jpeg != *reference) ++mismatches;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestrel
