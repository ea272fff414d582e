#include "platform/rtc/WavFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace kestrel::rtc {

namespace {

constexpr float kScale = 32768.0f;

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

std::int16_t toPcm16(float s) {
  if (std::isnan(s)) return 0;
  if (s <= -32768.0f) return -32768;
  if (s >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(std::lrint(s));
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

WavReader::~WavReader() {
  sf_close(file_);
  ::close(fd_);
}

std::int64_t WavReader::read(float* interleaved, std::int64_t frames, std::string& error) {
  const std::int64_t samples = frames * format_.channels;
  sf_count_t got = 0;
  if (format_.encoding == SampleEncoding::pcm16) {
    if (pcm_.size() < static_cast<std::size_t>(samples))
      pcm_.resize(static_cast<std::size_t>(samples));
    got = sf_readf_short(file_, pcm_.data(), frames);
    for (std::int64_t i = 0; i < got * format_.channels; ++i)
      interleaved[i] = pcm_[static_cast<std::size_t>(i)];
  } else {
    got = sf_readf_float(file_, interleaved, frames);
    for (std::int64_t i = 0; i < got * format_.channels; ++i) interleaved[i] *= kScale;
  }
  if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
    error = sf_strerror(file_);
    return -1;
  }
  return got;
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

WavWriter::~WavWriter() {
  if (file_) sf_close(file_);
  if (fd_ >= 0) ::close(fd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
}

bool WavWriter::write(const float* interleaved, std::int64_t frames, std::string& error) {
  const auto samples = static_cast<std::size_t>(frames * format_.channels);
  sf_count_t put = 0;
  if (format_.encoding == SampleEncoding::pcm16) {
    if (pcm_.size() < samples) pcm_.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) pcm_[i] = toPcm16(interleaved[i]);
    put = sf_writef_short(file_, pcm_.data(), frames);
  } else {
    if (scaled_.size() < samples) scaled_.resize(samples);
    for (std::size_t i = 0; i < samples; ++i) scaled_[i] = interleaved[i] / kScale;
    put = sf_writef_float(file_, scaled_.data(), frames);
  }
  if (put != frames) {
    error = sf_error(file_) != SF_ERR_NO_ERROR ? sf_strerror(file_) : "short write";
    return false;
  }
  return true;
}

bool WavWriter::commit(std::string& error) {
  if (!file_) {
    error = "already finished";
    return false;
  }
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
