/*
 * Draws numbered test frames into pooled pixel buffers and reads the numbers back. The constructor
 * paints a gradient background once. frame() takes a free buffer from the pool, and draw() copies
 * the background into it and paints a moving square and the frame's digits; the buffer then goes
 * out in a sample buffer stamped index over fps. readFrameNumber uses the same cell layout
 * (digitScale, cellLeft, cellTop) and the same glyph table as draw, so a change to either side
 * must be matched on the other.
 */
#include "platform/replaykit/SyntheticScreen.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace kestrel::replaykit {
namespace {

using coremedia::PixelBuffer;
using coremedia::PixelFormat;

// 5 x 7 digit glyphs, one row per byte, high bit on the left.
constexpr std::uint8_t glyphs[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Each colour carries both encodings so fill can write either pixel format without converting.
struct Colour {
  std::uint8_t y, cb, cr;  // full-range YCbCr
  std::uint8_t b, g, r;
};
constexpr Colour white{235, 128, 128, 255, 255, 255};
constexpr Colour orange{150, 60, 200, 0, 140, 255};

// Fills a rectangle (clipped to the buffer) with a colour.
void fill(PixelBuffer& buf, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, Colour c) {
  // Clips to the buffer: a square at x0 1000 with w 195 on a 1170-wide buffer covers columns 1000
  // to 1169. A rectangle wholly outside returns without writing.
  const std::size_t x1 = std::min(buf.width(), x0 + w), y1 = std::min(buf.height(), y0 + h);
  if (x0 >= x1 || y0 >= y1) return;
  // BGRA stores blue, green, red and alpha bytes in that order, four per pixel, with alpha always
  // opaque.
  if (buf.format() == PixelFormat::bgra) {
    for (std::size_t y = y0; y < y1; ++y) {
      std::uint8_t* row = buf.planeData(0) + y * buf.bytesPerRow(0);
      for (std::size_t x = x0; x < x1; ++x) {
        row[4 * x] = c.b;
        row[4 * x + 1] = c.g;
        row[4 * x + 2] = c.r;
        row[4 * x + 3] = 255;
      }
    }
    return;
  }
  for (std::size_t y = y0; y < y1; ++y)
    std::memset(buf.planeData(0) + y * buf.bytesPerRow(0) + x0, c.y, x1 - x0);
  // NV12 chroma is one interleaved Cb,Cr pair per 2x2 block of luma. The range rounds outward, so
  // luma rows 3 to 6 (y0 3, y1 7) touch chroma rows 1 to 3, and both loops also stop at the chroma
  // plane's own size.
  for (std::size_t y = y0 / 2; y < (y1 + 1) / 2 && y < buf.planeHeight(1); ++y) {
    std::uint8_t* row = buf.planeData(1) + y * buf.bytesPerRow(1);
    for (std::size_t x = x0 / 2; x < (x1 + 1) / 2 && x < buf.planeWidth(1); ++x) {
      row[2 * x] = c.cb;
      row[2 * x + 1] = c.cr;
    }
  }
}

// The frame number's layout: square cells `scale` pixels wide, a digit 5 cells wide and 7 high,
// one blank column between digits, two cells of margin.
std::size_t digitScale(std::size_t width) { return std::max<std::size_t>(1, width / 80); }
// Column c of digit d starts 2 + 6d + c cells in. With scale 14 (width 1170), digit 0 starts at x
// 28 and digit 1 at x 112, leaving column 5 of each digit blank.
std::size_t cellLeft(std::size_t scale, std::size_t digit, std::size_t col) {
  return scale * (2 + 6 * digit + col);
}
std::size_t cellTop(std::size_t scale, std::size_t row) { return scale * (2 + row); }

// Whether a pixel is the digits' white rather than the dark background behind them.
bool isWhite(const PixelBuffer& buf, std::size_t x, std::size_t y) {
  // For BGRA all three colour bytes must reach the threshold, so the orange square, whose blue is
  // 0, never counts. For NV12 only luma is read.
  constexpr std::uint8_t threshold = 128;
  if (buf.format() == PixelFormat::bgra) {
    const std::uint8_t* p = buf.planeData(0) + y * buf.bytesPerRow(0) + 4 * x;
    return p[0] >= threshold && p[1] >= threshold && p[2] >= threshold;
  }
  return buf.planeData(0)[y * buf.bytesPerRow(0) + x] >= threshold;
}

void paintBackground(PixelBuffer& buf) {
  // A vertical gradient from dark blue to teal.
  for (std::size_t y = 0; y < buf.height(); ++y) {
    // t runs from 40 at the top toward 160 at the bottom: with height 2532, row 1266 gets 40 + 60
    // = 100. The max keeps the divisor nonzero.
    const auto t = static_cast<std::uint8_t>(40 + (120 * y) / std::max<std::size_t>(1, buf.height()));
    if (buf.format() == PixelFormat::bgra) {
      std::uint8_t* row = buf.planeData(0) + y * buf.bytesPerRow(0);
      for (std::size_t x = 0; x < buf.width(); ++x) {
        row[4 * x] = 160;
        row[4 * x + 1] = t;
        row[4 * x + 2] = 30;
        row[4 * x + 3] = 255;
      }
    } else {
      std::memset(buf.planeData(0) + y * buf.bytesPerRow(0), t, buf.width());
    }
  }
  // Chroma is fixed for the whole NV12 frame, so only luma carries the gradient.
  if (buf.format() == PixelFormat::nv12) {
    for (std::size_t y = 0; y < buf.planeHeight(1); ++y) {
      std::uint8_t* row = buf.planeData(1) + y * buf.bytesPerRow(1);
      for (std::size_t x = 0; x < buf.planeWidth(1); ++x) {
        row[2 * x] = 160;
        row[2 * x + 1] = 110;
      }
    }
  }
}

// Copies each plane whole, row padding included, so `to` must have from's layout. Every buffer
// here is created with the same format and size.
void copyPixels(const PixelBuffer& from, PixelBuffer& to) {
  for (std::size_t p = 0; p < from.planeCount(); ++p)
    std::memcpy(to.planeData(p), from.planeData(p), from.bytesPerRow(p) * from.planeHeight(p));
}

}  // namespace

SyntheticScreen::SyntheticScreen(ScreenFormat format) : format_(format) {
  // Keeps the frames' time scale at least 1, since frame() stamps frame n as n over
  // framesPerSecond.
  if (format_.framesPerSecond < 1) format_.framesPerSecond = 1;
  background_ = PixelBuffer::create(format_.pixelFormat, format_.width, format_.height);
  // A failed create leaves background_ null, and frame() then hands out sample buffers without
  // pixels.
  if (background_) paintBackground(*background_);
}

std::shared_ptr<PixelBuffer> SyntheticScreen::freeBuffer() {
  // A pooled buffer whose only owner is the pool has been let go by every consumer and can be
  // redrawn. The pool holds at most 4 buffers; when all are in use, extra buffers are made outside
  // the pool and freed once their consumer drops them.
  for (auto& b : pool_)
    if (b.use_count() == 1) return b;
  auto b = PixelBuffer::create(format_.pixelFormat, format_.width, format_.height);
  if (b && pool_.size() < 4) pool_.push_back(b);
  return b;
}

void SyntheticScreen::draw(PixelBuffer& buf, std::int64_t index) const {
  copyPixels(*background_, buf);
  const std::size_t w = buf.width(), h = buf.height();
  // A square sweeping across the middle of the screen.
  const std::size_t side = std::max<std::size_t>(2, std::min(w, h) / 6);
  const std::size_t travel = w > side ? w - side : 1;
  const std::size_t x = static_cast<std::size_t>(index * 12) % travel;
  fill(buf, x, h / 2 > side / 2 ? h / 2 - side / 2 : 0, side, side, orange);
  // The frame number, top left.
  const std::size_t scale = digitScale(w);
  const std::string digits = std::to_string(index);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Bits of each glyph row map from high to low onto columns 0 to 4 through 0x10 >> col, the
    // same mask readFrameNumber builds.
    const auto& glyph = glyphs[digits[i] - '0'];
    for (std::size_t row = 0; row < 7; ++row)
      for (std::size_t col = 0; col < 5; ++col)
        if (glyph[row] & (0x10 >> col))
          fill(buf, cellLeft(scale, i, col), cellTop(scale, row), scale, scale, white);
  }
}

std::optional<std::int64_t> SyntheticScreen::readFrameNumber(const PixelBuffer& image,
                                                             std::size_t screenWidth) {
  if (screenWidth == 0) return std::nullopt;
  // factor maps screen pixels onto the image. A 1170-wide frame received 585 wide gives 0.5, so
  // digit 0's first cell (left edge 28, half-cell 7) is sampled at x 17.
  const double factor = static_cast<double>(image.width()) / static_cast<double>(screenWidth);
  const std::size_t scale = digitScale(screenWidth);
  // A cell is read at its centre, where scaling and JPEG leave its colour least touched.
  auto at = [&](std::size_t screenPosition) {
    return static_cast<std::size_t>((static_cast<double>(screenPosition) + scale / 2.0) * factor);
  };
  // Reading stops at the first digit position with no white cell. If all 18 positions hold digits,
  // no such blank was seen and the read fails.
  constexpr std::size_t maxDigits = 18;  // more would not fit an int64_t
  std::int64_t number = 0;
  std::size_t count = 0;
  for (; count < maxDigits; ++count) {
    // The number is whole only where a blank digit follows it: drawing clips at the screen's edge.
    if (at(cellLeft(scale, count, 4)) >= image.width() || at(cellTop(scale, 6)) >= image.height())
      return std::nullopt;
    // Rebuilds the glyph rows bit by bit, so a digit is recognised only if all 35 cells match one
    // table entry exactly; a single misread cell fails the whole read.
    std::uint8_t cells[7] = {};
    bool any = false;
    for (std::size_t row = 0; row < 7; ++row)
      for (std::size_t col = 0; col < 5; ++col)
        if (isWhite(image, at(cellLeft(scale, count, col)), at(cellTop(scale, row)))) {
          cells[row] |= static_cast<std::uint8_t>(0x10 >> col);
          any = true;
        }
    if (!any) break;  // past the last digit
    int digit = -1;
    for (int d = 0; d < 10; ++d)
      if (std::equal(std::begin(cells), std::end(cells), std::begin(glyphs[d]))) digit = d;
    if (digit < 0) return std::nullopt;
    number = number * 10 + digit;
  }
  // No digit at all, or no blank after 18 digits, yields nothing.
  if (count == 0 || count == maxDigits) return std::nullopt;
  return number;
}

coremedia::SampleBuffer SyntheticScreen::frame(std::int64_t index) {
  // Without a background no buffer is drawn, and the sample carries a null pixel buffer but still
  // its time stamp.
  auto buffer = background_ ? freeBuffer() : nullptr;
  if (buffer) draw(*buffer, index);
  // The stamp depends only on the index, so at 60 fps frame 120 is stamped 2 s whatever frames
  // were skipped before it.
  auto sample = coremedia::SampleBuffer::video(std::move(buffer),
                                               coremedia::CMTime::make(index, format_.framesPerSecond));
  sample.setAttachment(coremedia::videoOrientationKey, foundation::Value(1));
  return sample;
}

}  // namespace kestrel::replaykit
