#include "platform/rtc/PipeCopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/rtc/Staging.h"

namespace kestrel::rtc {

std::unique_ptr<PipeCopy> PipeCopy::create(int pipe, std::string& error) {
  const Staging staging = Staging::find("it");
  if (!staging.check(error)) return nullptr;
  const int copy = staging.open();
  if (copy < 0) {
    error = staging.failure(std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<PipeCopy>(new PipeCopy(pipe, copy, staging.failure("")));
}

PipeCopy::PipeCopy(int pipe, int copy, std::string stagingFailurePrefix)
    : pipe_(pipe),
      copy_(copy),
      store_(copy),
      piece_(std::size_t{1} << 16),
      staging_(std::move(stagingFailurePrefix)) {}

PipeCopy::~PipeCopy() { ::close(copy_); }

bool PipeCopy::takeUpTo(std::int64_t end) {
  if (!failure_.empty()) return false;
  while (copied_ < end && !ended_) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - copied_, static_cast<std::int64_t>(piece_.size())));
    const ssize_t got = ::read(pipe_, piece_.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_ = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      ended_ = true;
      break;
    }
    store_.seek(copied_, SEEK_SET);
    if (store_.write(piece_.data(), static_cast<std::size_t>(got)) !=
        static_cast<std::size_t>(got)) {
      failure_ = staging_ + std::strerror(store_.failure());
      return false;
    }
    copied_ += got;
  }
  return true;
}

std::int64_t PipeCopy::readAt(void* into, std::int64_t size, std::int64_t at) {
  if (size <= 0) return 0;
  if (at < 0) return -1;
  if (!takeUpTo(size > INT64_MAX - at ? INT64_MAX : at + size)) return -1;
  if (at >= copied_) return 0;
  const auto want = static_cast<std::size_t>(std::min(size, copied_ - at));
  store_.seek(at, SEEK_SET);
  if (store_.read(into, want) != want) {
    failure_ = staging_ + std::strerror(store_.failure() ? store_.failure() : EIO);
    return -1;
  }
  return static_cast<std::int64_t>(want);
}

std::int64_t PipeCopy::read(void* into, std::int64_t size) {
  const std::int64_t got = readAt(into, size, at_);
  if (got > 0) at_ += got;
  return got;
}

bool PipeCopy::readToEnd() { return takeUpTo(INT64_MAX); }

}  // namespace kestrel::rtc
