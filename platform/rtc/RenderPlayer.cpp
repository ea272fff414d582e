#include "platform/rtc/RenderPlayer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtc/AudioBuffer.h"

namespace kestrel::rtc {

namespace {

std::string cannotRead(const std::string& inPath, const std::string& reason) {
  return "cannot read \"" + inPath + "\": " + reason;
}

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

// The input's bytes into `outPath` as they are. Its frames are counted by reading it through.
std::optional<PlaySummary> copyUnchanged(WavReader& reader, PlaySummary summary,
                                         const std::string& inPath, const std::string& outPath,
                                         std::string& error) {
  auto output = OutputFile::create(outPath, error);
  if (!output) return std::nullopt;
  std::string reason;
  std::vector<float> frames(
      static_cast<std::size_t>(summary.blockFrames * summary.format.channels));
  for (std::int64_t got; (got = reader.read(frames.data(), summary.blockFrames, reason)) != 0;) {
    if (got < 0) {
      error = cannotRead(inPath, reason);
      return std::nullopt;
    }
    summary.frames += got;
  }
  if (!output->copyFrom(reader.descriptor(), inPath, error) || !output->commit(error))
    return std::nullopt;
  summary.copied = true;
  summary.outputFrames = summary.frames;  // the same bytes read back the same
  return summary;
}

}  // namespace

std::optional<PlaySummary> RenderPlayer::play(ProcessingPath& path, const std::string& inPath,
                                              const std::string& outPath, std::string& error,
                                              const Unchanged& unchanged) {
  std::string reason;
  if (!WavWriter::accepts(outPath, error)) return std::nullopt;
  auto reader = WavReader::open(inPath, reason);
  if (!reader) {
    error = cannotRead(inPath, reason);
    return std::nullopt;
  }
  // Written, the output would take the place of the input: refused before anything is written.
  if (reader->isFileAt(outPath)) {
    error = "OUT \"" + outPath + "\" is IN \"" + inPath + "\": choose another name";
    return std::nullopt;
  }
  const WavFormat format = reader->format();
  PlaySummary summary{format, 0, std::max<std::int64_t>(1, format.sampleRate / 100),
                      reader->headerFrames()};
  const std::int64_t blockFrames = summary.blockFrames;
  // Checked before any output exists: a header claiming a block no real stream has (beyond 16 Mi
  // samples, e.g. 1024 channels at 1.6 MHz) is refused as unreadable input.
  constexpr std::int64_t maxBlockSamples = std::int64_t{1} << 24;
  if (format.channels < 1 || format.channels > maxBlockSamples / blockFrames) {
    error =
        cannotRead(inPath, "a 10 ms block of " + std::to_string(format.channels) + " channels at " +
                               std::to_string(format.sampleRate) + " Hz is too large");
    return std::nullopt;
  }
  if (unchanged && unchanged(format, blockFrames))
    return copyUnchanged(*reader, summary, inPath, outPath, error);
  auto block = std::make_shared<AudioBuffer>(format.channels, blockFrames);
  auto writer = WavWriter::create(outPath, format, error);
  if (!writer) return std::nullopt;

  std::shared_ptr<foundation::Object> blockObject = block;
  std::vector<float*> planes;
  for (std::int64_t c = 0; c < format.channels; ++c) planes.push_back(block->channel(c));
  {
    Session session(path, format.sampleRate, format.channels);
    for (;;) {
      const std::int64_t got = reader->readPlanar(planes.data(), blockFrames, reason);
      if (got < 0) {
        error = cannotRead(inPath, reason);
        return std::nullopt;
      }
      if (got == 0) break;
      // The last block is padded with zeros.
      for (float* plane : planes) std::fill(plane + got, plane + blockFrames, 0.0f);
      path.process(blockObject);
      if (!writer->writePlanar(planes.data(), got, error)) return std::nullopt;
      summary.frames += got;
      if (got < blockFrames) break;
    }
  }
  if (!writer->commit(error)) return std::nullopt;
  summary.outputFrames = writer->frames();
  return summary;
}

}  // namespace kestrel::rtc
