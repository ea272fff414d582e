#include "platform/rtc/WavFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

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

mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

}  // namespace

std::string WavFormat::describe() const {
  std::string enc = encoding == SampleEncoding::pcm16     ? "16-bit PCM"
                    : encoding == SampleEncoding::float32 ? "32-bit float"
                                                          : "other encoding";
  return std::to_string(sampleRate) + " Hz, " + std::to_string(channels) +
         (channels == 1 ? " channel, " : " channels, ") + enc;
}

std::unique_ptr<WavReader> WavReader::open(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = systemError(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = "is a directory";
    return nullptr;
  }
  SF_INFO info{};
  // The descriptor stays ours, so it is closed exactly once whatever libsndfile does.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!file) {
    error = std::string("not a readable sound file (") + sf_strerror(nullptr) + ")";
    ::close(fd);
    return nullptr;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    ::close(fd);
    error = "sound file without channels or sample rate";
    return nullptr;
  }
  WavFormat format{info.samplerate, info.channels, info.format, encodingOf(info.format)};
  return std::unique_ptr<WavReader>(new WavReader(fd, file, format));
}

WavReader::WavReader(int fd, sf_private_tag* file, WavFormat format)
    : fd_(fd), file_(file), format_(format), capacity_(bufferFrames(format.channels)) {
  const auto samples = static_cast<std::size_t>(capacity_ * format_.channels);
  if (format_.encoding == SampleEncoding::pcm16) {
    pcm_.resize(samples);
  } else {
    samples_.resize(samples);
  }
}

WavReader::~WavReader() {
  sf_close(file_);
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

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const WavFormat& format,
                                             std::string& error) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    error = "not a file name";
    return nullptr;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "is a directory";
    return nullptr;
  }
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = systemError(errno);
    return nullptr;
  }
  ::fchmod(fd, 0666 & ~currentUmask());  // as a plainly created file would be
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.sampleRate);
  info.channels = static_cast<int>(format.channels);
  info.format = format.fileFormat;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    error = std::string("cannot write this format (") + sf_strerror(nullptr) + ")";
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  if (format.encoding == SampleEncoding::other)
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // No PEAK chunk: it is optional metadata, and keeping it costs a pass over every sample.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return std::unique_ptr<WavWriter>(new WavWriter(fd, file, format, path, std::move(temp)));
}

WavWriter::WavWriter(int fd, sf_private_tag* file, WavFormat format, std::string path,
                     std::string tempPath)
    : fd_(fd),
      file_(file),
      format_(format),
      path_(std::move(path)),
      tempPath_(std::move(tempPath)),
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
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

bool WavWriter::flush(std::string& error) {
  if (buffered_ == 0) return true;
  const sf_count_t put = format_.encoding == SampleEncoding::pcm16
                             ? sf_writef_short(file_, pcm_.data(), buffered_)
                             : sf_writef_float(file_, samples_.data(), buffered_);
  if (put != buffered_) {
    error = sf_error(file_) != SF_ERR_NO_ERROR ? sf_strerror(file_) : "short write";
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
    error = "already finished";
    return false;
  }
  if (!flush(error)) return false;
  int closed = sf_close(file_);  // writes the final header
  file_ = nullptr;
  if (closed != 0) {
    error = sf_error_number(closed);
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error = systemError(errno);
    return false;
  }
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error = systemError(errno);
    return false;
  }
  tempPath_.clear();
  return true;
}

}  // namespace kestrel::rtc
