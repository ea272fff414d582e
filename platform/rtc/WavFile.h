// Sound files through libsndfile, on the media client's sample scale: samples are floats on the
// 16-bit integer scale, interleaved by frame.
//
// - 16-bit PCM is read and written as integers: a sample reads as its integer value and is
//   written rounded to the nearest integer (ties to even), saturated to -32768..32767 (NaN as 0).
// - 32-bit float files read times 32768 and write divided by 32768 (both exact).
// - Other encodings go through libsndfile's normalised float conversion, with clipping on write.
//
// A reader of an input that cannot be read again from its start (a pipe) first reads it whole
// into a copy in the staging folder (PipeCopy), then reads the copy exactly as it reads a file:
// the input gives what the same bytes give from a file, and can be copied whole or read again.
// Readers and writers move frames through the file in large pieces, whatever the size of each
// call (few system calls). A writer's file goes where OutputFile puts it: written whole into a
// temporary or staged file and put in place only at commit(); a writer destroyed without a
// successful commit leaves nothing and writes nothing into its destination. Every byte a writer's
// encoder writes, up to its last flush when the file is finished, goes through the writer itself
// in large writes: the first that fails fails that write() or commit(), whatever the encoder
// reports, and nothing is put in place.
// Every descriptor they open is close-on-exec. Writers' messages are whole (they name the
// destination, or the staging folder); readers' are reasons.
// Threads: each reader or writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtc/OutputFile.h"

struct sf_private_tag;

namespace kestrel::rtc {

class BufferedWriter;

enum class SampleEncoding { pcm16, float32, other };

struct WavFormat {
  std::int64_t sampleRate = 0;
  std::int64_t channels = 0;
  int fileFormat = 0;  // libsndfile's container and encoding bits, kept for the output
  SampleEncoding encoding = SampleEncoding::other;

  // "48000 Hz, 2 channels, WAV, 32-bit float" (or "AIFF, 16-bit PCM", "FLAC, 16-bit PCM", "WAV,
  // IMA ADPCM", ...), for messages.
  std::string describe() const;
};

class WavReader {
 public:
  // Opens a sound file; null with a reason in `error` when it is missing or unreadable.
  static std::unique_ptr<WavReader> open(const std::string& path, std::string& error);
  // The same on a descriptor open for reading, which becomes the reader's (closed on failure).
  static std::unique_ptr<WavReader> open(int fd, std::string& error);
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
  // The file, or a piped input's copy: the whole input, to be read with pread from its first
  // byte. It stays the reader's.
  int descriptor() const { return content_; }
  // Reads `frames` frames (fewer only at the end of the file) into `interleaved`; answers the
  // frames read (0 at the end), or -1 on a read error (reason in `error`).
  std::int64_t read(float* interleaved, std::int64_t frames, std::string& error);
  // The same into one array per channel (format().channels arrays of `frames` samples).
  std::int64_t readPlanar(float* const* planes, std::int64_t frames, std::string& error);

 private:
  WavReader(int fd, int content, sf_private_tag* file, WavFormat format,
            std::optional<std::int64_t> headerFrames);
  // Hands `take(fileSamples, frames, done)` the buffered frames, `frames` in all, refilling the
  // buffer as it empties; answers the frames handed (fewer only at the end), or -1.
  template <class Take>
  std::int64_t pull(std::int64_t frames, std::string& error, Take take);
  bool fill(std::string& error);

  int fd_;       // as opened: a file, or a pipe (what isFileAt() compares)
  int content_;  // what is read: fd_ itself, or a piped input's copy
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
  // Whether `path` names a destination create() takes and could fill, judged without opening
  // anything; false with the message (e.g. `cannot write "x": is a directory`). Lets a caller
  // refuse before it reads its input.
  static bool accepts(const std::string& path, std::string& error);
  // Starts a file of `format` for `path` (see OutputFile); null with the message when the
  // destination is refused or cannot take it. Opening a FIFO waits for its reader.
  static std::unique_ptr<WavWriter> create(const std::string& path, const WavFormat& format,
                                           std::string& error);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends frames; a failure may also surface at a later call or at commit().
  bool write(const float* interleaved, std::int64_t frames, std::string& error);
  // The same from one array per channel (format().channels arrays of `frames` samples).
  bool writePlanar(const float* const* planes, std::int64_t frames, std::string& error);
  // Finishes the file and puts it in place; false (and nothing in place) on failure.
  bool commit(std::string& error);
  // After a successful commit(): the frames the file holds as it reads back. More than were
  // written where the encoding fills out its last block (IMA and MS ADPCM, GSM 6.10), since
  // reading gives the whole block.
  std::int64_t frames() const { return frames_; }

 private:
  WavWriter(std::unique_ptr<OutputFile> output, std::unique_ptr<BufferedWriter> sink,
            sf_private_tag* file, WavFormat format);
  // Has `put(fileSamples, frames, done)` fill the buffer's free frames, `frames` in all, writing
  // the buffer out as it fills.
  template <class Put>
  bool push(std::int64_t frames, std::string& error, Put put);
  bool flush(std::string& error);

  std::unique_ptr<OutputFile> output_;
  std::unique_ptr<BufferedWriter> sink_;  // every write into output_'s descriptor
  sf_private_tag* file_;
  WavFormat format_;
  // Frames as the file takes them: 16-bit integers for 16-bit PCM, floats for anything else.
  std::vector<std::int16_t> pcm_;
  std::vector<float> samples_;
  std::int64_t capacity_;      // frames the buffer holds
  std::int64_t buffered_ = 0;  // frames in it, not written yet
  std::int64_t frames_ = 0;    // frames taken; once committed, as they read back
};

}  // namespace kestrel::rtc
