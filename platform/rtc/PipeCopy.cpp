#include "platform/rtc/PipeCopy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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
    : pipe_(pipe), copy_(copy), staging_(std::move(stagingFailurePrefix)) {}

PipeCopy::~PipeCopy() { ::close(copy_); }

bool PipeCopy::takeUpTo(std::int64_t end) {
  if (!failure_.empty()) return false;
  std::vector<char> buffer;
  while (copied_ < end && !ended_) {
    if (buffer.empty()) buffer.resize(std::size_t{1} << 16);
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - copied_, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::read(pipe_, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure_ = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      ended_ = true;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(copy_, buffer.data() + done,
                                   static_cast<std::size_t>(got - done), copied_ + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failure_ = staging_ + std::strerror(put < 0 ? errno : ENOSPC);
        return false;
      }
      done += put;
    }
    copied_ += got;
  }
  return true;
}

std::int64_t PipeCopy::readAt(void* into, std::int64_t size, std::int64_t at) {
  if (size <= 0) return 0;
  if (at < 0) return -1;
  if (!takeUpTo(size > INT64_MAX - at ? INT64_MAX : at + size)) return -1;
  std::int64_t done = 0;
  while (done < size && at + done < copied_) {
    const ssize_t got =
        ::pread(copy_, static_cast<char*>(into) + done,
                static_cast<std::size_t>(std::min(size - done, copied_ - at - done)), at + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure_ = staging_ + std::strerror(got < 0 ? errno : EIO);
      return -1;
    }
    done += got;
  }
  return done;
}

std::int64_t PipeCopy::read(void* into, std::int64_t size) {
  const std::int64_t got = readAt(into, size, at_);
  if (got > 0) at_ += got;
  return got;
}

bool PipeCopy::readToEnd() { return takeUpTo(INT64_MAX); }

}  // namespace kestrel::rtc
