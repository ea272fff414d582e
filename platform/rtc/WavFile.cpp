#include "platform/rtc/WavFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/rtc/BufferedWriter.h"
#include "platform/rtc/PipeCopy.h"
#include "platform/rtc/SampleConversion.h"

namespace kestrel::rtc {

namespace {

// Samples each buffer holds, a few hundred kilobytes: few system calls, and the frames are still
// in the cache when they are converted.
constexpr std::int64_t kBufferSamples = 1 << 16;

std::int64_t bufferFrames(std::int64_t channels) {
  return std::max<std::int64_t>(1, kBufferSamples / channels);
}

std::string systemError(int err) { return std::strerror(err); }

SampleEncoding encodingOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
      return SampleEncoding::pcm16;
    case SF_FORMAT_FLOAT:
      return SampleEncoding::float32;
    default:
      return SampleEncoding::other;
  }
}

std::uint32_t chunkSize(const unsigned char* p, bool bigEndian) {
  return bigEndian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                         std::uint32_t{p[2]} << 8 | p[3]
                   : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                         std::uint32_t{p[1]} << 8 | p[0];
}

// The frames an AIFF file's COMM chunk says the file holds (any encoding); none when there is no
// such chunk.
std::optional<std::int64_t> commonChunkFrames(int fd) {
  unsigned char head[12];
  if (::pread(fd, head, sizeof head, 0) != sizeof head || std::memcmp(head, "FORM", 4) != 0 ||
      (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0))
    return std::nullopt;
  off_t at = sizeof head;
  for (int chunks = 0; chunks < 1024; ++chunks) {
    unsigned char chunk[14];  // id, size, then the channel count and the frame count
    if (::pread(fd, chunk, sizeof chunk, at) != sizeof chunk) return std::nullopt;
    const std::uint32_t size = chunkSize(chunk + 4, true);
    if (std::memcmp(chunk, "COMM", 4) == 0) return chunkSize(chunk + 10, true);
    at += off_t{8} + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

// The frames a file's header says it holds. libsndfile reports only the frames that are there, so
// the count is read from the header itself: a RIFF WAV file's data chunk, an AIFF file's COMM
// chunk. None for other containers, encodings without a fixed frame size (whose counts may be of
// packets), or the all-ones size that a file streamed without knowing its length carries.
std::optional<std::int64_t> headerFrameCount(int fd, const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_AIFF)
    return std::nullopt;
  std::int64_t sampleBytes = 0;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      sampleBytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      sampleBytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      sampleBytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      sampleBytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      sampleBytes = 8;
      break;
    default:
      return std::nullopt;
  }
  if (container == SF_FORMAT_AIFF) return commonChunkFrames(fd);
  unsigned char head[12];
  if (::pread(fd, head, sizeof head, 0) != sizeof head) return std::nullopt;
  const bool bigEndian = std::memcmp(head, "RIFX", 4) == 0;
  if ((!bigEndian && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  off_t at = sizeof head;
  for (int chunks = 0; chunks < 1024; ++chunks) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, sizeof chunk, at) != sizeof chunk) return std::nullopt;
    const std::uint32_t size = chunkSize(chunk + 4, bigEndian);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (size == 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::int64_t>(size) / (sampleBytes * info.channels);
    }
    at += off_t{8} + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

// The encoding's name in messages.
std::string encodingName(int format) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
      return "8-bit PCM";
    case SF_FORMAT_PCM_U8:
      return "unsigned 8-bit PCM";
    case SF_FORMAT_PCM_16:
      return "16-bit PCM";
    case SF_FORMAT_PCM_24:
      return "24-bit PCM";
    case SF_FORMAT_PCM_32:
      return "32-bit PCM";
    case SF_FORMAT_FLOAT:
      return "32-bit float";
    case SF_FORMAT_DOUBLE:
      return "64-bit float";
    case SF_FORMAT_ULAW:
      return "u-law";
    case SF_FORMAT_ALAW:
      return "A-law";
    default:
      break;
  }
  // Any other: libsndfile's own name for it (e.g. "IMA ADPCM", "GSM 6.10").
  SF_FORMAT_INFO info{};
  info.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
    return info.name;
  return "other encoding";
}

// The container's name in messages: libsndfile's own, less its gloss ("FLAC", not "FLAC (Free
// Lossless Audio Codec)").
std::string containerName(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_NIST) return "NIST Sphere";  // libsndfile calls it "WAV (NIST Sphere)"
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 ||
        info.format != major || !info.name)
      continue;
    const std::string name = info.name;
    return name.substr(0, name.find(" ("));
  }
  return "other container";
}

// A writer's file goes through its BufferedWriter, so that every write an encoder makes is seen:
// libsndfile's encoders do not all report a failed write, even in their last flush at sf_close.
sf_count_t sinkLength(void* sink) { return static_cast<BufferedWriter*>(sink)->length(); }
sf_count_t sinkSeek(sf_count_t offset, int whence, void* sink) {
  return static_cast<BufferedWriter*>(sink)->seek(offset, whence);
}
sf_count_t sinkRead(void* data, sf_count_t size, void* sink) {
  if (size <= 0) return 0;
  return static_cast<sf_count_t>(
      static_cast<BufferedWriter*>(sink)->read(data, static_cast<std::size_t>(size)));
}
sf_count_t sinkWrite(const void* data, sf_count_t size, void* sink) {
  if (size <= 0) return 0;
  return static_cast<sf_count_t>(
      static_cast<BufferedWriter*>(sink)->write(data, static_cast<std::size_t>(size)));
}
sf_count_t sinkTell(void* sink) { return static_cast<BufferedWriter*>(sink)->position(); }
SF_VIRTUAL_IO sinkIo{sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};

}  // namespace

std::string WavFormat::describe() const {
  return std::to_string(sampleRate) + " Hz, " + std::to_string(channels) +
         (channels == 1 ? " channel, " : " channels, ") + containerName(fileFormat) + ", " +
         encodingName(fileFormat);
}

std::unique_ptr<WavReader> WavReader::open(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError(errno);
    return nullptr;
  }
  return open(fd, error);
}

std::unique_ptr<WavReader> WavReader::open(int fd, std::string& error) {
  const auto fail = [&](std::string reason, int content = -1) {
    if (content >= 0 && content != fd) ::close(content);
    ::close(fd);
    error = std::move(reason);
    return nullptr;
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail("is a directory");
  // An input that cannot be read again from its start is read whole into a copy first, then read
  // from the copy exactly as a file is: what it gives cannot differ from the same bytes in a file.
  int content = fd;
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    std::string reason;
    content = copyWhole(fd, reason);
    if (content < 0) return fail(reason);
  }
  SF_INFO info{};
  // The descriptor stays ours, so it is closed exactly once whatever libsndfile does.
  SNDFILE* file = sf_open_fd(content, SFM_READ, &info, SF_FALSE);
  if (!file)
    return fail(std::string("not a readable sound file (") + sf_strerror(nullptr) + ")", content);
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return fail("sound file without channels or sample rate", content);
  }
  WavFormat format{info.samplerate, info.channels, info.format, encodingOf(info.format)};
  const auto headerFrames = headerFrameCount(content, info);
  return std::unique_ptr<WavReader>(new WavReader(fd, content, file, format, headerFrames));
}

WavReader::WavReader(int fd, int content, sf_private_tag* file, WavFormat format,
                     std::optional<std::int64_t> headerFrames)
    : fd_(fd),
      content_(content),
      file_(file),
      format_(format),
      headerFrames_(headerFrames),
      capacity_(bufferFrames(format.channels)) {
  const auto samples = static_cast<std::size_t>(capacity_ * format_.channels);
  if (format_.encoding == SampleEncoding::pcm16) {
    pcm_.resize(samples);
  } else {
    samples_.resize(samples);
  }
}

bool WavReader::isFileAt(const std::string& path) const {
  struct stat reading {};
  struct stat named {};
  return ::fstat(fd_, &reading) == 0 && ::stat(path.c_str(), &named) == 0 &&
         reading.st_dev == named.st_dev && reading.st_ino == named.st_ino;
}

WavReader::~WavReader() {
  sf_close(file_);
  if (content_ != fd_) ::close(content_);
  ::close(fd_);
}

bool WavReader::fill(std::string& error) {
  const sf_count_t got = format_.encoding == SampleEncoding::pcm16
                             ? sf_readf_short(file_, pcm_.data(), capacity_)
                             : sf_readf_float(file_, samples_.data(), capacity_);
  if (got < capacity_ && sf_error(file_) != SF_ERR_NO_ERROR) {
    error = sf_strerror(file_);
    return false;
  }
  next_ = 0;
  end_ = got;
  return true;
}

template <class Take>
std::int64_t WavReader::pull(std::int64_t frames, std::string& error, Take take) {
  std::int64_t done = 0;
  while (done < frames) {
    if (next_ == end_) {
      if (!fill(error)) return -1;
      if (end_ == 0) break;  // the end of the file
    }
    const std::int64_t n = std::min(frames - done, end_ - next_);
    const auto at = static_cast<std::size_t>(next_ * format_.channels);
    if (format_.encoding == SampleEncoding::pcm16) {
      take(pcm_.data() + at, n, done);
    } else {
      take(samples_.data() + at, n, done);
    }
    next_ += n;
    done += n;
  }
  return done;
}

std::int64_t WavReader::read(float* interleaved, std::int64_t frames, std::string& error) {
  const std::int64_t channels = format_.channels;
  return pull(frames, error, [&](const auto* in, std::int64_t n, std::int64_t done) {
    fromFile(in, n * channels, interleaved + done * channels);
  });
}

std::int64_t WavReader::readPlanar(float* const* planes, std::int64_t frames, std::string& error) {
  const std::int64_t channels = format_.channels;
  return pull(frames, error, [&](const auto* in, std::int64_t n, std::int64_t done) {
    withChannelCount(channels, [&](auto count) { fromFileFrames(in, n, count, planes, done); });
  });
}

bool WavWriter::accepts(const std::string& path, std::string& error) {
  return OutputFile::accepts(path, error);
}

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const WavFormat& format,
                                             std::string& error) {
  auto output = OutputFile::create(path, error);
  if (!output) return nullptr;
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.sampleRate);
  info.channels = static_cast<int>(format.channels);
  info.format = format.fileFormat;
  auto sink = std::make_unique<BufferedWriter>(output->descriptor());
  SNDFILE* file = sf_open_virtual(&sinkIo, SFM_WRITE, &info, sink.get());
  if (!file) {
    error = output->failure(sink->failure() ? systemError(sink->failure())
                                            : std::string("cannot write this format (") +
                                                  sf_strerror(nullptr) + ")");
    return nullptr;
  }
  if (format.encoding == SampleEncoding::other)
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // No PEAK chunk: it is optional metadata, and keeping it costs a pass over every sample.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return std::unique_ptr<WavWriter>(
      new WavWriter(std::move(output), std::move(sink), file, format));
}

WavWriter::WavWriter(std::unique_ptr<OutputFile> output, std::unique_ptr<BufferedWriter> sink,
                     sf_private_tag* file, WavFormat format)
    : output_(std::move(output)),
      sink_(std::move(sink)),
      file_(file),
      format_(format),
      capacity_(bufferFrames(format.channels)) {
  const auto samples = static_cast<std::size_t>(capacity_ * format_.channels);
  if (format_.encoding == SampleEncoding::pcm16) {
    pcm_.resize(samples);
  } else {
    samples_.resize(samples);
  }
}

WavWriter::~WavWriter() {
  if (file_) sf_close(file_);
}

bool WavWriter::flush(std::string& error) {
  if (buffered_ == 0) return true;
  const sf_count_t put = format_.encoding == SampleEncoding::pcm16
                             ? sf_writef_short(file_, pcm_.data(), buffered_)
                             : sf_writef_float(file_, samples_.data(), buffered_);
  if (sink_->failure()) {
    error = output_->failure(systemError(sink_->failure()));
    return false;
  }
  if (put != buffered_) {
    error =
        output_->failure(sf_error(file_) != SF_ERR_NO_ERROR ? sf_strerror(file_) : "short write");
    return false;
  }
  buffered_ = 0;
  return true;
}

template <class Put>
bool WavWriter::push(std::int64_t frames, std::string& error, Put put) {
  std::int64_t done = 0;
  while (done < frames) {
    if (buffered_ == capacity_ && !flush(error)) return false;
    const std::int64_t n = std::min(frames - done, capacity_ - buffered_);
    const auto at = static_cast<std::size_t>(buffered_ * format_.channels);
    if (format_.encoding == SampleEncoding::pcm16) {
      put(pcm_.data() + at, n, done);
    } else {
      put(samples_.data() + at, n, done);
    }
    buffered_ += n;
    done += n;
  }
  frames_ += frames;
  return true;
}

bool WavWriter::write(const float* interleaved, std::int64_t frames, std::string& error) {
  const std::int64_t channels = format_.channels;
  return push(frames, error, [&](auto* out, std::int64_t n, std::int64_t done) {
    toFile(interleaved + done * channels, n * channels, out);
  });
}

bool WavWriter::writePlanar(const float* const* planes, std::int64_t frames, std::string& error) {
  const std::int64_t channels = format_.channels;
  return push(frames, error, [&](auto* out, std::int64_t n, std::int64_t done) {
    withChannelCount(channels, [&](auto count) { toFileFrames(planes, done, n, count, out); });
  });
}

bool WavWriter::commit(std::string& error) {
  if (!file_) {
    error = output_->failure("already finished");
    return false;
  }
  if (!flush(error)) return false;
  const int closed = sf_close(file_);  // writes the final header
  file_ = nullptr;
  // What the encoder wrote last, at sf_close, is in the file only once the sink is flushed.
  if (!sink_->flush()) {
    error = output_->failure(systemError(sink_->failure()));
    return false;
  }
  if (closed != 0) {
    error = output_->failure(sf_error_number(closed));
    return false;
  }
  // The frames a reader of the file will find, which a padded last block makes more than were
  // taken. Only the header is read.
  BufferedWriter content(output_->descriptor());
  SF_INFO info{};
  if (SNDFILE* finished = sf_open_virtual(&sinkIo, SFM_READ, &info, &content)) {
    frames_ = info.frames;
    sf_close(finished);
  }
  return output_->commit(error);
}

}  // namespace kestrel::rtc
