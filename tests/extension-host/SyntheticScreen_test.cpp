/*
 * Checks that readFrameNumber recovers the number SyntheticScreen draws into a frame. It covers
 * both pixel formats at full and small sizes, one-pixel cells, and frames passed through the app's
 * halving and JPEG path. It also checks that nothing is read when the digits are absent, damaged
 * or cut off at the edge.
 */
#include "platform/replaykit/SyntheticScreen.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/coreimage/Context.h"
#include "platform/rtc/JpegDecoder.h"

namespace kestrel::replaykit {
namespace {

using coremedia::PixelBuffer;
using coremedia::PixelFormat;

// Used only in failure messages. Any format other than nv12 is labelled bgra.
const char* name(PixelFormat format) { return format == PixelFormat::nv12 ? "nv12" : "bgra"; }

// The frame as the app gets it: halved (even sides), JPEG at quality 0.8, decoded to BGRA.
std::shared_ptr<PixelBuffer> asReceived(const std::shared_ptr<PixelBuffer>& pixels) {
  // Halve, then clear the low bit. For example, 1170 / 2 = 585 becomes 584, while 2532 / 2 = 1266
  // stays.
  const auto w = static_cast<std::int64_t>(pixels->width() / 2) & ~std::int64_t{1};
  const auto h = static_cast<std::int64_t>(pixels->height() / 2) & ~std::int64_t{1};
  // The scale factors are 584/1170 and 1266/2532, so the result has exactly w by h pixels.
  const auto scaled = coreimage::Image(pixels).applyingScale(
      static_cast<double>(w) / pixels->width(), static_cast<double>(h) / pixels->height());
  auto jpeg = coreimage::Context::create()->jpegRepresentation(
      scaled, coreimage::ColorSpace::deviceRGB, 0.8);
  // A nullptr from a failed encode or decode is caught by the caller's ASSERT_TRUE.
  if (!jpeg) return nullptr;
  auto bgra = PixelBuffer::create(PixelFormat::bgra, static_cast<std::size_t>(w),
                                  static_cast<std::size_t>(h));
  rtc::JpegDecoder decoder;
  if (!bgra || !decoder.decode(jpeg->data(), jpeg->size(), *bgra)) return nullptr;
  return bgra;
}

// Runs from 0 up to ten digits. 9876543210 does not fit in 32 bits, hence int64.
const std::int64_t numbers[] = {0, 7, 42, 1234567890, 9876543210};

TEST(SyntheticScreen, ReadsBackTheFrameNumberItDrew) {
  struct Case {
    std::size_t width, height;
  };
  const Case sizes[] = {{1170, 2532}, {390, 844}};
  for (const auto& size : sizes)
    for (auto format : {PixelFormat::nv12, PixelFormat::bgra}) {
      SyntheticScreen screen({size.width, size.height, format, 60});
      for (auto n : numbers) {
        auto pixels = screen.frame(n).imageBuffer();
        ASSERT_TRUE(pixels);
        // The second argument is the width the screen was drawn at, not the buffer's width. The
        // received frames below pass 1170 for a 584-wide buffer.
        EXPECT_EQ(SyntheticScreen::readFrameNumber(*pixels, size.width), n)
            << size.width << " x " << size.height << " " << name(format);
      }
    }
}

TEST(SyntheticScreen, ReadsOnePixelCellsButNoNumberCutOffAtTheEdge) {
  struct Case {
    std::int64_t drawn;
    std::optional<std::int64_t> read;
  };
  // 60 pixels wide: cells of one pixel, room for eight digits and the blank after them.
  const Case cases[] = {{0, 0},
                        {4567, 4567},
                        {98765432, 98765432},
                        {123456789, std::nullopt},
                        {1234567890, std::nullopt}};
  for (auto format : {PixelFormat::nv12, PixelFormat::bgra}) {
    SyntheticScreen screen({60, 100, format, 60});
    for (const auto& c : cases)
      EXPECT_EQ(SyntheticScreen::readFrameNumber(*screen.frame(c.drawn).imageBuffer(), 60), c.read)
          << c.drawn << " " << name(format);
  }
}

TEST(SyntheticScreen, ReadsTheFrameNumberAsTheAppReceivesIt) {
  for (auto format : {PixelFormat::nv12, PixelFormat::bgra}) {
    SyntheticScreen screen({1170, 2532, format, 60});
    for (auto n : numbers) {
      auto received = asReceived(screen.frame(n).imageBuffer());
      ASSERT_TRUE(received);
      EXPECT_EQ(received->width(), 584u);
      EXPECT_EQ(SyntheticScreen::readFrameNumber(*received, 1170), n) << name(format);
    }
  }
}

TEST(SyntheticScreen, ReadsNothingWhereNoNumberIsDrawn) {
  SyntheticScreen screen({1170, 2532, PixelFormat::bgra, 60});
  auto smudged = screen.frame(305).imageBuffer();
  ASSERT_TRUE(smudged);
  // The middle digit painted over in white: no glyph matches it.
  const std::size_t scale = 1170 / 80;
  for (std::size_t y = 2 * scale; y < 9 * scale; ++y)
    std::memset(smudged->planeData(0) + y * smudged->bytesPerRow(0) + 4 * 8 * scale, 255,
                4 * 5 * scale);
  EXPECT_EQ(SyntheticScreen::readFrameNumber(*smudged, 1170), std::nullopt);

  auto black = PixelBuffer::create(PixelFormat::bgra, 584, 1266);  // no digits at all
  EXPECT_EQ(SyntheticScreen::readFrameNumber(*black, 1170), std::nullopt);

  auto white = PixelBuffer::create(PixelFormat::bgra, 584, 1266);
  // bytesPerRow times height covers each row in full, including any padding.
  std::memset(white->planeData(0), 255, white->bytesPerRow(0) * white->height());
  EXPECT_EQ(SyntheticScreen::readFrameNumber(*white, 1170), std::nullopt);

  // 4 by 4 pixels is below the size of one digit cell at the 1170 drawn width.
  auto tiny = PixelBuffer::create(PixelFormat::bgra, 4, 4);  // too small for a digit
  EXPECT_EQ(SyntheticScreen::readFrameNumber(*tiny, 1170), std::nullopt);
}

}  // namespace
}  // namespace kestrel::replaykit
