#include "platform/rtc/RenderPlayer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/rtc/AudioBuffer.h"

namespace kestrel::rtc {

namespace {
constexpr std::int64_t kBlocksPerChunk = 50;  // half a second

// Releases the path however playing ends.
struct Session {
  ProcessingPath& path;
  Session(ProcessingPath& p, std::int64_t rate, std::int64_t channels) : path(p) {
    path.initialize(rate, channels);
  }
  ~Session() { path.release(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};
}  // namespace

std::optional<PlaySummary> RenderPlayer::play(ProcessingPath& path, const std::string& inPath,
                                              const std::string& outPath, std::string& error) {
  std::string reason;
  auto reader = WavReader::open(inPath, reason);
  if (!reader) {
    error = "cannot read \"" + inPath + "\": " + reason;
    return std::nullopt;
  }
  const WavFormat format = reader->format();
  auto writer = WavWriter::create(outPath, format, reason);
  if (!writer) {
    error = "cannot write \"" + outPath + "\": " + reason;
    return std::nullopt;
  }

  PlaySummary summary{format, 0, std::max<std::int64_t>(1, format.sampleRate / 100)};
  const std::int64_t channels = format.channels;
  const std::int64_t blockFrames = summary.blockFrames;
  // Files move in chunks of many blocks (bounded memory, few system calls); the processors
  // still see one 10 ms block at a time.
  const std::int64_t chunkFrames = blockFrames * kBlocksPerChunk;
  auto block = std::make_shared<AudioBuffer>(channels, blockFrames);
  std::shared_ptr<foundation::Object> blockObject = block;
  std::vector<float> chunk(static_cast<std::size_t>(channels * chunkFrames));
  auto at = [&](std::int64_t frame, std::int64_t channel) -> float& {
    return chunk[static_cast<std::size_t>(frame * channels + channel)];
  };
  {
    Session session(path, format.sampleRate, channels);
    for (;;) {
      std::int64_t got = 0;  // a short read only ends the chunk at the end of the file
      while (got < chunkFrames) {
        std::int64_t n = reader->read(&at(got, 0), chunkFrames - got, reason);
        if (n < 0) {
          error = "cannot read \"" + inPath + "\": " + reason;
          return std::nullopt;
        }
        if (n == 0) break;
        got += n;
      }
      if (got == 0) break;
      for (std::int64_t start = 0; start < got; start += blockFrames) {
        const std::int64_t real = std::min(blockFrames, got - start);
        for (std::int64_t c = 0; c < channels; ++c) {
          float* plane = block->channel(c);
          for (std::int64_t f = 0; f < real; ++f) plane[f] = at(start + f, c);
          std::fill(plane + real, plane + blockFrames, 0.0f);  // the last block's padding
        }
        path.process(blockObject);
        for (std::int64_t c = 0; c < channels; ++c) {
          const float* plane = block->channel(c);
          for (std::int64_t f = 0; f < real; ++f) at(start + f, c) = plane[f];
        }
      }
      if (!writer->write(chunk.data(), got, reason)) {
        error = "cannot write \"" + outPath + "\": " + reason;
        return std::nullopt;
      }
      summary.frames += got;
      if (got < chunkFrames) break;
    }
  }
  if (!writer->commit(reason)) {
    error = "cannot write \"" + outPath + "\": " + reason;
    return std::nullopt;
  }
  return summary;
}

}  // namespace kestrel::rtc
