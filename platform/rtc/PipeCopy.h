// An input that cannot be read again from its start (a pipe, a terminal), read through a copy of
// everything it has given so far, kept in an unnamed file in the staging folder (see Staging): any
// byte it has given can be read again, and once it is read to its end the copy holds the whole
// input, to be copied or read again like a file.
// Failures are sticky and worded as reasons: the pipe's read error, or the staging folder's
// message, e.g. `cannot stage it in "/tmp": No space left on device`.
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtc/BufferedWriter.h"

namespace kestrel::rtc {

class PipeCopy {
 public:
  // Reads `pipe` (which stays the caller's) through a new copy; null with the reason when the
  // staging folder cannot take one.
  static std::unique_ptr<PipeCopy> create(int pipe, std::string& error);
  ~PipeCopy();
  PipeCopy(const PipeCopy&) = delete;
  PipeCopy& operator=(const PipeCopy&) = delete;

  // Up to `size` bytes from byte `at` of the input into `into`: from the copy where it has them,
  // else read on from the pipe into the copy. The bytes given, fewer only at the input's end; -1
  // on failure.
  std::int64_t readAt(void* into, std::int64_t size, std::int64_t at);
  // The same from where the last read ended (or seek() put the cursor), as from a file.
  std::int64_t read(void* into, std::int64_t size);
  std::int64_t tell() const { return at_; }
  void seek(std::int64_t at) { at_ = at; }
  // Reads the pipe to its end into the copy.
  bool readToEnd();
  // Whether the copy holds the whole input, and its size so far.
  bool whole() const { return ended_; }
  std::int64_t size() const { return copied_; }
  // The copy: read-write, offsets unused (read it with pread).
  int descriptor() const { return copy_; }
  const std::string& failure() const { return failure_; }

 private:
  PipeCopy(int pipe, int copy, std::string stagingFailurePrefix);
  bool takeUpTo(std::int64_t end);

  int pipe_;
  int copy_;
  BufferedWriter store_;     // writes the copy and reads it back
  std::vector<char> piece_;  // what one read of the pipe takes
  std::string staging_;      // the staging folder's message, less the reason
  std::int64_t copied_ = 0;
  std::int64_t at_ = 0;  // the cursor
  bool ended_ = false;
  std::string failure_;
};

}  // namespace kestrel::rtc
