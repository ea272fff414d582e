/*
 * Turns screen frames into framed JPEG messages and streams them over the upload channel, with at
 * most one frame between a successful send() and its last written byte. The frame slot is the
 * ready_ flag under lock_: onOpen sets it, send() takes it, and giveSlotBack() returns it on each
 * early return in send() and once flush() has written a whole message. Scaling and encoding run on
 * the caller's thread. The finished message then moves into a task on the channel's thread, which
 * alone touches pending_ and offset_ and resumes writing on each onSpaceAvailable.
 */
#include "broadcast-extension/SampleUploader.h"

#include <algorithm>
#include <utility>

#include "broadcast-extension/FrameGeometry.h"
#include "broadcast-extension/FrameMessage.h"
#include "broadcast-extension/SocketConnection.h"
#include "platform/coreimage/Context.h"

namespace kestrel {

namespace {

// Largest chunk passed to one write(). For example, a 150000-byte message goes out as 65536, 65536
// and 18928 bytes, possibly across several space callbacks.
constexpr std::int64_t maxWrite = 65536;
constexpr double jpegQuality = 0.8;

// One image context for the process, made by the first frame that gets this far.
coreimage::Context& imageContext() {
  // Made on first use and kept until the process ends. Initialising a function-local static is
  // thread-safe in C++11, so concurrent first frames share one context.
  static const std::shared_ptr<coreimage::Context> context =
      coreimage::Context::create({.cacheIntermediates = false});
  return *context;
}

std::uint32_t orientationOf(const coremedia::SampleBuffer& sampleBuffer) {
  const foundation::Value* attachment = sampleBuffer.attachment(coremedia::videoOrientationKey);
  // A missing or non-numeric attachment gives 1, and so does a number with no integer value.
  if (!attachment || !attachment->isNumber()) return 1;
  return static_cast<std::uint32_t>(attachment->asInteger().value_or(1));
}

}  // namespace

std::shared_ptr<SampleUploader> SampleUploader::create(std::shared_ptr<SocketConnection> connection) {
  return create(std::shared_ptr<UploadChannel>(std::move(connection)));
}

std::shared_ptr<SampleUploader> SampleUploader::create(std::shared_ptr<UploadChannel> channel) {
  if (!channel) return nullptr;
  // installCallbacks() must come after make_shared, because weak_from_this() is empty until a
  // shared_ptr owns the object.
  auto uploader = std::make_shared<SampleUploader>(Token{}, std::move(channel));
  uploader->installCallbacks();
  return uploader;
}

SampleUploader::SampleUploader(Token, std::shared_ptr<UploadChannel> connection)
    : connection_(std::move(connection)) {}

void SampleUploader::installCallbacks() {
  std::weak_ptr<SampleUploader> weak = weak_from_this();
  connection_->onOpen = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // onOpen runs on the channel's thread while send() reads ready_ on another, hence the lock.
    std::lock_guard guard(self->lock_);
    self->ready_ = true;
  };
  connection_->onSpaceAvailable = [weak] {
    if (auto self = weak.lock()) self->flush();
  };
}

void SampleUploader::giveSlotBack() {
  std::lock_guard guard(lock_);
  ready_ = true;
}

bool SampleUploader::send(const coremedia::SampleBuffer& sampleBuffer) {
  {
    std::lock_guard guard(lock_);
    // Refused before open, and while an earlier frame's bytes are still queued or being written.
    if (!ready_) return false;
    ready_ = false;  // this call now holds the frame slot
  }
  const auto& pixels = sampleBuffer.imageBuffer();
  if (!pixels) {
    giveSlotBack();
    return false;
  }
  const auto width = static_cast<std::int64_t>(pixels->width());
  const auto height = static_cast<std::int64_t>(pixels->height());
  const auto size = halfEvenSize(width, height);
  // No usable size: the slot goes back so that a later frame can try.
  if (!size) {
    giveSlotBack();
    return false;
  }

  auto message = [&]() -> std::vector<std::uint8_t> {
    // Separate x and y factors bring the image exactly to the target sides, even when each side is
    // scaled by a different fraction.
    coreimage::Image scaled = coreimage::Image(pixels).applyingScale(
        static_cast<double>(size->width) / static_cast<double>(width),
        static_cast<double>(size->height) / static_cast<double>(height));
    coreimage::Context& context = imageContext();
    auto colorSpace = scaled.colorSpace().value_or(coreimage::ColorSpace::deviceRGB);
    auto jpeg = context.jpegRepresentation(scaled, colorSpace, jpegQuality);
    // A failed or empty encoding yields an empty vector, which the check below treats as a
    // refusal.
    if (!jpeg || jpeg->empty()) return {};
    return frameMessage(*jpeg, size->width, size->height, orientationOf(sampleBuffer));
  }();  // everything made for the frame but the message is gone here
  if (message.empty()) {
    giveSlotBack();
    return false;
  }

  std::weak_ptr<SampleUploader> weak = weak_from_this();
  // The bytes are moved into the task, so they live only there until it moves them into pending_.
  connection_->enqueue([weak, bytes = std::move(message)]() mutable {
    auto self = weak.lock();
    if (!self) return;  // the uploader is gone: the bytes go with this step
    // The slot comes back only after flush() clears pending_, so this never overwrites an
    // unfinished message.
    self->pending_ = std::move(bytes);
    self->offset_ = 0;
    self->flush();
  });
  return true;
}

void SampleUploader::flush() {
  // Space callbacks also land here; with nothing pending it does nothing.
  if (!pending_) return;
  for (;;) {
    const auto total = static_cast<std::int64_t>(pending_->size());
    if (offset_ >= total) {
      pending_.reset();
      offset_ = 0;
      giveSlotBack();
      return;
    }
    // A full output ends this pass; onSpaceAvailable calls flush() again, and writing resumes at
    // offset_.
    if (!connection_->hasSpaceAvailable()) return;  // the next space callback carries on
    const std::int64_t length = std::min(total - offset_, maxWrite);
    const std::int64_t written = connection_->write(pending_->data() + offset_, length);
    // A zero or negative write ends the pass but keeps the message and the slot, and a later space
    // event retries from the same offset.
    if (written <= 0) return;
    offset_ += written;
  }
}

}  // namespace kestrel
