/*
 * Turns an Image into JPEG bytes by borrowing an Encoder (a TurboJPEG handle plus reusable
 * buffers) from a mutex-guarded pool and returning it when the call ends. Source planes are
 * box-scaled to the image's extent and then compressed. NV12 scales luma and chroma, splits the
 * chroma pairs into Cb and Cr planes and encodes from YUV. BGRA scales only when the extent
 * differs, then encodes the pixels.
 */
#include "platform/coreimage/Context.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <libyuv/planar_functions.h>
#include <turbojpeg.h>

#include "platform/coreimage/BoxScale.h"

namespace kestrel::coreimage {

using coremedia::PixelBuffer;
using coremedia::PixelFormat;

// One TurboJPEG compressor with its scratch planes; used by one thread at a time.
struct Context::Encoder {
  // Null when tjInitCompress fails; Pool::take drops such an encoder and returns null.
  tjhandle handle = nullptr;
  // Grown with resize per frame, so a run of same-size frames reuses the same allocations.
  std::vector<std::uint8_t> luma, chroma, cb, cr, bgra;
  BoxScaleScratch scratch;
  std::vector<std::uint8_t> out;  // encoder output, sized once per frame size and reused

  Encoder() : handle(tjInitCompress()) {}
  ~Encoder() {
    if (handle) tjDestroy(handle);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
};

struct Context::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Encoder>> idle;

  // Hands back the most recently returned encoder. A new one is built outside the lock, so a slow
  // tjInitCompress does not block other threads.
  std::unique_ptr<Encoder> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto encoder = std::move(idle.back());
        idle.pop_back();
        return encoder;
      }
    }
    auto encoder = std::make_unique<Encoder>();
    // The failed Encoder is destroyed here; its destructor skips tjDestroy because handle is null.
    if (!encoder->handle) return nullptr;
    return encoder;
  }
  void give(std::unique_ptr<Encoder> encoder) {
    std::lock_guard lock(mutex);
    // The idle list grows to the peak number of encodes that ran at once.
    idle.push_back(std::move(encoder));
  }
};

Context::Context() : pool_(std::make_unique<Pool>()) {}
Context::~Context() = default;

std::shared_ptr<Context> Context::create(ContextOptions) {
  // Built with new because the constructor is private; the options are not read.
  return std::shared_ptr<Context>(new Context());
}

namespace {

int jpegQuality(double quality) {
  if (!std::isfinite(quality)) quality = 0.8;
  return std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
}

// Copies the encoded bytes out of the encoder's reused output buffer (a fresh buffer of the
// worst-case size would cost more in page faults than the copy does).
std::optional<std::vector<std::uint8_t>> finish(const std::vector<std::uint8_t>& out, int status,
                                                unsigned long size) {
  // A size of zero or beyond the buffer counts as failure, so the copy below never reads past out.
  if (status != 0 || size == 0 || size > out.size()) return std::nullopt;
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Context::jpegRepresentation(const Image& image,
                                                                     ColorSpace, double quality) {
  if (image.isEmpty()) return std::nullopt;
  const PixelBuffer& source = *image.pixels();
  const int width = static_cast<int>(source.width());
  const int height = static_cast<int>(source.height());
  // boxScale only shrinks, so an extent larger than the source is refused; an equal extent is
  // allowed.
  if (image.width() > width || image.height() > height) return std::nullopt;
  const int tw = static_cast<int>(image.width());
  const int th = static_cast<int>(image.height());

  auto encoder = pool_->take();
  if (!encoder) return std::nullopt;
  // Declared after encoder, so it is destroyed first and moves the still-live encoder back into
  // the pool on every return below, failures included.
  struct GiveBack {
    Pool& pool;
    std::unique_ptr<Encoder>& encoder;
    ~GiveBack() { pool.give(std::move(encoder)); }
  } giveBack{*pool_, encoder};

  unsigned long capacity = tjBufSize(tw, th, TJSAMP_420);
  // tjBufSize signals an error with -1.
  if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
  std::vector<std::uint8_t>& out = encoder->out;
  // out only grows, so after a large frame it stays large for smaller ones.
  if (out.size() < capacity) out.resize(capacity);
  unsigned char* outData = out.data();
  // On input this is the buffer's capacity; TurboJPEG replaces it with the number of bytes it
  // wrote.
  unsigned long outSize = capacity;
  // With this flag TurboJPEG writes into outData and never reallocates it, so out keeps owning the
  // storage.
  const int flags = TJFLAG_NOREALLOC;

  if (source.format() == PixelFormat::nv12) {
    // Box-scale the luma plane and the interleaved chroma pairs, split the pairs into the Cb and
    // Cr planes the JPEG encoder takes, and encode those planes directly.
    const int ctw = (tw + 1) / 2;
    // Chroma sides round up like the 4:2:0 planes TurboJPEG expects: tw = 5 gives ctw = 3.
    const int cth = (th + 1) / 2;
    encoder->luma.resize(static_cast<std::size_t>(tw) * th);
    encoder->chroma.resize(static_cast<std::size_t>(ctw) * 2 * cth);
    encoder->cb.resize(static_cast<std::size_t>(ctw) * cth);
    encoder->cr.resize(static_cast<std::size_t>(ctw) * cth);
    // Because tw is at most width, ctw is at most the chroma plane's width, so the chroma call
    // passes boxScale's range check. Both calls share one scratch, which works because they run
    // one after the other.
    if (!boxScale(source.planeData(0), static_cast<int>(source.bytesPerRow(0)), width, height, 1,
                  encoder->luma.data(), tw, tw, th, encoder->scratch) ||
        !boxScale(source.planeData(1), static_cast<int>(source.bytesPerRow(1)),
                  static_cast<int>(source.planeWidth(1)), static_cast<int>(source.planeHeight(1)),
                  2, encoder->chroma.data(), ctw * 2, ctw, cth, encoder->scratch))
      return std::nullopt;
    // Deinterleaves the Cb/Cr pairs into two tightly packed planes with stride ctw.
    libyuv::SplitUVPlane(encoder->chroma.data(), ctw * 2, encoder->cb.data(), ctw,
                         encoder->cr.data(), ctw, ctw, cth);
    const unsigned char* planes[3] = {encoder->luma.data(), encoder->cb.data(), encoder->cr.data()};
    int strides[3] = {tw, ctw, ctw};
    int status = tjCompressFromYUVPlanes(encoder->handle, planes, tw, strides, th, TJSAMP_420,
                                         &outData, &outSize, jpegQuality(quality), flags);
    return finish(out, status, outSize);
  }

  // When the extent equals the source, the source plane goes to the encoder with its padded stride
  // and is not copied.
  const std::uint8_t* pixels = source.planeData(0);
  int stride = static_cast<int>(source.bytesPerRow(0));
  if (tw != width || th != height) {
    encoder->bgra.resize(static_cast<std::size_t>(tw) * 4 * th);
    if (!boxScale(pixels, stride, width, height, 4, encoder->bgra.data(), tw * 4, tw, th,
                  encoder->scratch))
      return std::nullopt;
    pixels = encoder->bgra.data();
    stride = tw * 4;
  }
  // TJPF_BGRA matches the buffer's B, G, R, A byte order.
  int status = tjCompress2(encoder->handle, pixels, tw, stride, th, TJPF_BGRA, &outData, &outSize,
                           TJSAMP_420, jpegQuality(quality), flags);
  return finish(out, status, outSize);
}

}  // namespace kestrel::coreimage
