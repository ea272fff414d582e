// Sound files through libsndfile, on the media client's sample scale: samples are floats on the
// 16-bit integer scale, interleaved by frame.
//
// - 16-bit PCM is read and written as integers: a sample reads as its integer value and is
//   written rounded to the nearest integer (ties to even), saturated to -32768..32767 (NaN as 0).
// - 32-bit float files read times 32768 and write divided by 32768 (both exact).
// - Other encodings go through libsndfile's normalised float conversion, with clipping on write.
//
// Readers and writers move frames through the file in large pieces, whatever the size of each
// call (few system calls). A writer never replaces what its destination path names:
// - symbolic links are followed to the path they finally name, which may not exist yet;
// - a regular file there (or none) is written into a temporary file in its folder and moved into
//   place only at commit(), with the permission bits and, where allowed, the owner of the file it
//   replaces (a new file gets 0666 less the umask). The temporary file has no name (O_TMPFILE)
//   until commit() names it and at once moves it over the destination; where the folder's
//   filesystem has no unnamed files it is named from the start. Its name is short, so any valid
//   destination name works. A writer destroyed without a successful commit, or a process stopped
//   by SIGINT, SIGTERM or SIGHUP (foundation::RemovedOnStop), leaves nothing behind, nor does a
//   process killed otherwise while the file has no name;
// - a FIFO or character device (a pipe, a terminal, /dev/stdout) is opened and written into: the
//   file is built in an unnamed temporary file, because a WAV header gets its sizes only at the
//   end and such outputs cannot seek back, and copied into it at commit(); a writer destroyed
//   before then writes nothing into it;
// - a directory, socket or block device is refused.
// Every descriptor they open is close-on-exec.
// Threads: each reader or writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/RemovedOnStop.h"

struct sf_private_tag;

namespace kestrel::rtc {

enum class SampleEncoding { pcm16, float32, other };

struct WavFormat {
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  int fileFormat = 0;  // libsndfile's container and encoding bits, kept for the output
  SampleEncoding encoding = SampleEncoding::other;

  // "48000 Hz, 2 channels, 32-bit float", for messages.
  std::string describe() const;
};

class WavReader {
 public:
  // Opens a sound file; null with a reason in `error` when it is missing or unreadable.
  static std::unique_ptr<WavReader> open(const std::string& path, std::string& error);
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  const WavFormat& format() const { return format_; }
  // The frames the header says the file holds, when it states a count: a WAV data chunk's size,
  // not the "unknown" size of a streamed file. A cut file ends before them; reads give only the
  // frames that are there.
  std::optional<std::int64_t> headerFrames() const { return headerFrames_; }
  // Whether `path`, links followed, names the very file this reader reads: the same device and
  // inode, however it is named (another name, a hard link, a /proc/self/fd path).
  bool isFileAt(const std::string& path) const;
  // Reads `frames` frames (fewer only at the end of the file) into `interleaved`; answers the
  // frames read (0 at the end), or -1 on a read error (reason in `error`).
  std::int64_t read(float* interleaved, std::int64_t frames, std::string& error);
  // The same into one array per channel (format().channels arrays of `frames` samples).
  std::int64_t readPlanar(float* const* planes, std::int64_t frames, std::string& error);

 private:
  WavReader(int fd, sf_private_tag* file, WavFormat format,
            std::optional<std::int64_t> headerFrames);
  // Hands `take(fileSamples, frames, done)` the buffered frames, `frames` in all, refilling the
  // buffer as it empties; answers the frames handed (fewer only at the end), or -1.
  template <class Take>
  std::int64_t pull(std::int64_t frames, std::string& error, Take take);
  bool fill(std::string& error);

  int fd_;
  sf_private_tag* file_;
  WavFormat format_;
  std::optional<std::int64_t> headerFrames_;
  // Frames as the file gives them: 16-bit integers for 16-bit PCM, floats for anything else.
  std::vector<std::int16_t> pcm_;
  std::vector<float> samples_;
  std::int64_t capacity_;  // frames the buffer holds
  std::int64_t next_ = 0;  // buffered frames [next_, end_) are not taken yet
  std::int64_t end_ = 0;
};

class WavWriter {
 public:
  // Whether `path` names a destination create() takes, judged without opening anything; false
  // with the reason (e.g. "is a directory") for one it refuses. Lets a caller refuse before it
  // reads its input.
  static bool accepts(const std::string& path, std::string& error);
  // Starts a file of `format` for `path` (see the top of this file); null with a reason in
  // `error` when the destination is refused or cannot take it. Opening a FIFO waits for its
  // reader.
  static std::unique_ptr<WavWriter> create(const std::string& path, const WavFormat& format,
                                           std::string& error);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends frames; a failure may also surface at a later call or at commit().
  bool write(const float* interleaved, std::int64_t frames, std::string& error);
  // The same from one array per channel (format().channels arrays of `frames` samples).
  bool writePlanar(const float* const* planes, std::int64_t frames, std::string& error);
  // Finishes the file and moves it into place, or copies it into the FIFO or device; false (and
  // no file) on failure.
  bool commit(std::string& error);

 private:
  WavWriter(int fd, sf_private_tag* file, WavFormat format, std::string path, std::string tempPath,
            int streamFd);
  // Has `put(fileSamples, frames, done)` fill the buffer's free frames, `frames` in all, writing
  // the buffer out as it fills.
  template <class Put>
  bool push(std::int64_t frames, std::string& error, Put put);
  bool flush(std::string& error);

  int fd_;
  sf_private_tag* file_;
  WavFormat format_;
  std::string path_;  // where the finished file is moved (links followed); unused for a stream
  // The temporary file's name beside it, until commit() moves it: empty while it has none (an
  // unnamed file, named only in commit()). While it has one, a stop signal removes it.
  std::string tempPath_;
  std::optional<foundation::RemovedOnStop> tempHeld_;
  int streamFd_;  // the FIFO or device the file is copied into, or -1
  // Frames as the file takes them: 16-bit integers for 16-bit PCM, floats for anything else.
  std::vector<std::int16_t> pcm_;
  std::vector<float> samples_;
  std::int64_t capacity_;      // frames the buffer holds
  std::int64_t buffered_ = 0;  // frames in it, not written yet
};

}  // namespace kestrel::rtc
