// Plays a sound file through the render path, the way the media client plays received voice:
// in blocks of rate/100 frames per channel (10 ms), each run in place through the path's
// processors, and writes the result to a file of the same format, rate and channel count.
//
// The last, partial block is padded with zeros to a whole block; only its real frames are
// written. Files are streamed block by block. The path is initialised with the file's rate and
// channel count before the first block and released after the last (also on failure).
// The output is written as WavWriter writes (links followed, a FIFO or device written into,
// nothing ever replaced but a regular file); an output it refuses, or could not put in place, is
// refused before the input is opened.
// When the caller knows the path's processors leave blocks of the file's shape as they are
// (`unchanged`), the output is the input's bytes exactly, container and encoding and all, and no
// block is played; the input is still read through to count its frames. An input from a pipe is
// read whole into the staging folder first and then read as a file (see WavReader), so this holds
// for it too. An output that is the input file itself, however named (links followed, by device
// and inode), is refused before anything is written: `OUT "x.wav" is IN "in.wav": choose another
// name`. On failure nothing is left at the output path, and the reason names the file it concerns.
// Threads: runs on the calling thread; the path's lock serialises it with processor changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/rtc/AudioProcessingManager.h"
#include "platform/rtc/WavFile.h"

namespace kestrel::rtc {

struct PlaySummary {
  WavFormat format;
  std::int64_t frames = 0;       // frames of the input played
  std::int64_t blockFrames = 0;  // frames per channel of each block
  // The frames the input's header promised, when it states a count; more than `frames` when the
  // input was cut short.
  std::optional<std::int64_t> headerFrames;
  bool copied = false;  // the output is the input's bytes exactly
  // The frames the output holds as it reads back: more than `frames` where its encoding fills out
  // the last block (IMA and MS ADPCM, GSM 6.10).
  std::int64_t outputFrames = 0;
};

class RenderPlayer {
 public:
  // Whether the processors leave blocks of `blockFrames` frames of `format` as they are.
  using Unchanged = std::function<bool(const WavFormat& format, std::int64_t blockFrames)>;

  // Null with `error` set (e.g. `cannot read "in.wav": No such file or directory`) on failure.
  static std::optional<PlaySummary> play(ProcessingPath& path, const std::string& inPath,
                                         const std::string& outPath, std::string& error,
                                         const Unchanged& unchanged = {});
};

}  // namespace kestrel::rtc
