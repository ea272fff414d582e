/*
 * Gathers contiguous writes in one buffer and sends each run to the descriptor with pwrite at the
 * offset where the run began. read() flushes first, so it sees every byte written so far. The
 * buffer only ever holds a run that ends at the current position; a seek elsewhere or an
 * overflowing write flushes it. fileLength_ counts only what has reached the descriptor, and
 * length() adds the buffered run. The first errno is kept in failure_ and makes every later write,
 * read and flush fail at once.
 */
#include "platform/rtc/BufferedWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrel::rtc {

namespace {
// Bytes gathered before they are written: encoders write blocks of tens to hundreds of bytes.
constexpr std::size_t kCapacity = std::size_t{1} << 16;
}  // namespace

BufferedWriter::BufferedWriter(int fd) : fd_(fd) {
  // Reserved once, so inserts below kCapacity never reallocate.
  buffer_.reserve(kCapacity);
  struct stat st {};
  // With no size to start from, the failure is kept and the writer refuses everything from then
  // on.
  if (::fstat(fd_, &st) != 0) {
    failure_ = errno;
    return;
  }
  fileLength_ = st.st_size;
}

std::int64_t BufferedWriter::length() const {
  if (buffer_.empty()) return fileLength_;
  // The buffered run may end past the file. For example, a 100-byte file with the position at 50
  // and 80 bytes buffered gives max(100, 130) = 130.
  return std::max(fileLength_, bufferStart_ + static_cast<std::int64_t>(buffer_.size()));
}

std::int64_t BufferedWriter::seek(std::int64_t offset, int whence) {
  // Any whence other than SEEK_SET or SEEK_CUR is taken from length(), which includes buffered
  // bytes.
  const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : length();
  if (base + offset < 0) return -1;
  position_ = base + offset;
  return position_;
}

bool BufferedWriter::writeOut(const char* data, std::size_t size, std::int64_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = errno;
      return false;
    }
    // A write that takes nothing would take nothing again.
    if (n == 0) {
      failure_ = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
    // Grows only as far as bytes have actually been written.
    fileLength_ = std::max(fileLength_, at);
  }
  return true;
}

bool BufferedWriter::flush() {
  if (failure_) return false;
  if (buffer_.empty()) return true;
  const bool written = writeOut(buffer_.data(), buffer_.size(), bufferStart_);
  // Emptied whether or not the write succeeded; after a failure, failure_ makes every later call
  // fail.
  buffer_.clear();
  return written;
}

std::size_t BufferedWriter::write(const void* data, std::size_t size) {
  if (failure_) return 0;
  // True only when this write continues the buffered run exactly. With an empty buffer it may be
  // false, and flush() then has nothing to do.
  const bool follows = position_ == bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  // For example, 60000 bytes buffered plus a 10000-byte write is over 65536, so the run is written
  // out first.
  if ((!follows || buffer_.size() + size > kCapacity) && !flush()) return 0;
  // A new run starts at the position.
  if (buffer_.empty()) bufferStart_ = position_;
  const auto* bytes = static_cast<const char*>(data);
  // Such a write forces a flush on the line above, so the buffer is empty here and order is kept.
  if (size >= kCapacity) {
    // Large enough to go straight to the file.
    if (!writeOut(bytes, size, position_)) return 0;
  } else {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
  position_ += static_cast<std::int64_t>(size);
  return size;
}

std::size_t BufferedWriter::read(void* data, std::size_t size) {
  // Flushing first lets a read see bytes that are still buffered.
  if (!flush()) return 0;
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, bytes + done, size - done, position_);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = errno;
      return 0;
    }
    // End of file: the count read so far is returned short.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    position_ += n;
  }
  return done;
}

}  // namespace kestrel::rtc
