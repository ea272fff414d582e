// Writes a file through one buffer at any position a writer seeks to, so that an encoder's many
// small writes reach the descriptor as few large ones. The descriptor must be seekable; it stays
// the caller's, and the writer writes only with pwrite (its offset is left alone).
//
// The first failure to write or read is kept (failure()) and every later write or read fails at
// once: a caller that cannot trust what its encoder reports of each write asks here after each
// step, and after flush(), to know whether every byte reached the file. Partial writes are
// continued and interrupted ones retried.
// Threads: one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::rtc {

class BufferedWriter {
 public:
  // Writes into `fd`, whose content so far is kept (its size is the file's length).
  explicit BufferedWriter(int fd);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // The file as it will be once the buffer is written: its length, and where the next write or
  // read starts.
  std::int64_t length() const;
  std::int64_t position() const { return position_; }
  // Moves the position as lseek's `whence` would; -1 (nothing moved) for a position before the
  // start.
  std::int64_t seek(std::int64_t offset, int whence);
  // Writes `size` bytes at the position and moves past them; answers `size`, or 0 once anything
  // has failed.
  std::size_t write(const void* data, std::size_t size);
  // Reads up to `size` bytes at the position and moves past them; answers the bytes read (fewer
  // at the end of the file), or 0 once anything has failed.
  std::size_t read(void* data, std::size_t size);
  // Writes out what is buffered; false once anything has failed.
  bool flush();
  // The errno of the first failure, 0 while there has been none.
  int failure() const { return failure_; }

 private:
  bool writeOut(const char* data, std::size_t size, std::int64_t at);

  int fd_;
  int failure_ = 0;
  std::int64_t fileLength_ = 0;  // what the descriptor holds
  std::int64_t position_ = 0;
  std::vector<char> buffer_;      // bytes for [bufferStart_, bufferStart_ + buffer_.size())
  std::int64_t bufferStart_ = 0;  // while buffer_ is empty: anywhere
};

}  // namespace kestrel::rtc
