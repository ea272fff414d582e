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
#include <random>
#include <utility>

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

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inFolder(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The text of a symbolic link; its size in lstat is not to be trusted (0 for /proc's links).
bool readLink(const std::string& path, std::string& text, std::string& error) {
  for (std::size_t size = 256;; size *= 2) {
    text.resize(size);
    const ssize_t n = ::readlink(path.c_str(), text.data(), size);
    if (n < 0) {
      error = systemError(errno);
      return false;
    }
    if (static_cast<std::size_t>(n) < size) {
      text.resize(static_cast<std::size_t>(n));
      return true;
    }
  }
}

// Follows symbolic links from `path` to the path they finally name, which need not exist yet. A
// relative link is taken from the folder it sits in, as the system takes it.
bool followLinks(std::string path, std::string& target, std::string& error) {
  for (int links = 0; links <= 40; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno != ENOENT) {
      error = systemError(errno);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      target = path;
      return true;
    }
    std::string link;
    if (!readLink(path, link, error)) return false;
    path = !link.empty() && link[0] == '/' ? link : inFolder(folderOf(path), link);
  }
  error = systemError(ELOOP);
  return false;
}

// What a writer's destination path names.
struct Destination {
  bool stream = false;  // a FIFO or character device, written into at `path` as given
  std::string path;     // otherwise the regular file's path with links followed
  std::optional<struct stat> replaced;  // the regular file there now, if any
};

bool findDestination(const std::string& path, Destination& dest, std::string& error) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    error = systemError(errno);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      dest = {true, path, std::nullopt};
      return true;
    }
    error = S_ISDIR(st.st_mode)    ? "is a directory"
            : S_ISSOCK(st.st_mode) ? "is a socket"
            : S_ISBLK(st.st_mode)  ? "is a block device"
                                   : "is not a regular file";
    return false;
  }
  std::string target;
  if (!followLinks(path, target, error)) return false;
  if (nameOf(target).empty()) {
    error = "not a file name";
    return false;
  }
  if (exists) {
    // The file found by name must be the one `path` reaches: a /proc/self/fd link to a deleted
    // file names no folder the file is in.
    struct stat found {};
    if (::lstat(target.c_str(), &found) != 0 || found.st_dev != st.st_dev ||
        found.st_ino != st.st_ino) {
      error = "names a file that is not in any folder";
      return false;
    }
  }
  dest = {false, target, exists ? std::optional<struct stat>(st) : std::nullopt};
  return true;
}

// A fresh hidden name in `folder` for a temporary file: short, so that it fits in any folder
// that holds the file it stands for.
std::string temporaryName(const std::string& folder) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = ".kestrel-";
  for (int i = 0; i < 8; ++i) name += alphabet[random() % (sizeof alphabet - 1)];
  return inFolder(folder, name);
}

// A file in `folder` with no name, gone with its last descriptor however the process ends; -1
// with errno set, EOPNOTSUPP where the folder's filesystem (or the kernel) has no such files. A
// new file's mode is 0666 less the umask, as a plainly created file's.
int openUnnamed(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EISDIR) errno = EOPNOTSUPP;  // a kernel that predates O_TMPFILE
  return fd;
}

// Runs `make(path)` with fresh temporary names in `folder` until one is not taken (EEXIST). Each
// name is held for removal on a stop signal from before `make` runs: fresh, it can name nothing
// else. False with errno set, and `path` empty, when `make` fails otherwise.
template <class Make>
bool underFreshName(const std::string& folder, std::string& path,
                    std::optional<foundation::RemovedOnStop>& held, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = temporaryName(folder);
    held.emplace(path);
    if (make(path.c_str())) return true;
    held.reset();
    if (errno != EEXIST) break;
  }
  path.clear();
  return false;
}

// A new file under a fresh temporary name in `folder`; -1 with errno set.
int createNamed(const std::string& folder, std::string& path,
                std::optional<foundation::RemovedOnStop>& held) {
  int fd = -1;
  underFreshName(folder, path, held, [&](const char* name) {
    fd = ::open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    return fd >= 0;
  });
  return fd;
}

// Gives the unnamed file `fd` a fresh temporary name in `folder`.
bool nameUnnamed(int fd, const std::string& folder, std::string& path,
                 std::optional<foundation::RemovedOnStop>& held, std::string& error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const bool named = underFreshName(folder, path, held, [&](const char* name) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
    // No /proc: a privileged process may still link the descriptor itself.
    return errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
  });
  if (!named) error = systemError(errno);
  return named;
}

// A file with no name for output that cannot seek, in the temporary folder.
int unnamedTemporaryFile(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  int fd = openUnnamed(folder);
  if (fd < 0 && errno == EOPNOTSUPP) {
    std::string path = inFolder(folder, "kestrel-wav-XXXXXX");
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) error = systemError(errno);
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = systemError(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the finished file at `from` into `to` from its start.
bool copyInto(int from, int to, std::string& error) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = systemError(errno);
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(n), error)) return false;
    at += n;
  }
}

std::uint32_t chunkSize(const unsigned char* p, bool bigEndian) {
  return bigEndian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                         std::uint32_t{p[2]} << 8 | p[3]
                   : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                         std::uint32_t{p[1]} << 8 | p[0];
}

// The frames a RIFF WAV file's data chunk says it holds. libsndfile reports only the frames that
// are there, so the chunk is read from the header itself. None for other containers, encodings
// without a fixed frame size, a header that cannot be read again (a pipe), or the all-ones size
// that a file streamed without knowing its length carries.
std::optional<std::int64_t> dataChunkFrames(int fd, const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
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
  return std::unique_ptr<WavReader>(new WavReader(fd, file, format, dataChunkFrames(fd, info)));
}

WavReader::WavReader(int fd, sf_private_tag* file, WavFormat format,
                     std::optional<std::int64_t> headerFrames)
    : fd_(fd),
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
  Destination dest;
  return findDestination(path, dest, error);
}

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, const WavFormat& format,
                                             std::string& error) {
  Destination dest;
  if (!findDestination(path, dest, error)) return nullptr;
  int fd = -1;
  int streamFd = -1;
  std::string temp;  // the named temporary file, where the folder has no unnamed ones
  std::optional<foundation::RemovedOnStop> tempHeld;
  if (dest.stream) {
    fd = unnamedTemporaryFile(error);
    if (fd < 0) return nullptr;
    streamFd = ::open(dest.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    const bool opened = streamFd >= 0 && ::fstat(streamFd, &st) == 0;
    if (!opened || (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))) {
      // One that became a regular file meanwhile is never written into in place.
      error = opened ? "was replaced while it was opened" : systemError(errno);
      if (streamFd >= 0) ::close(streamFd);
      ::close(fd);
      return nullptr;
    }
  } else {
    // Unnamed where the folder's filesystem allows: nothing is left behind however the run ends.
    fd = openUnnamed(folderOf(dest.path));
    if (fd < 0 && errno == EOPNOTSUPP) fd = createNamed(folderOf(dest.path), temp, tempHeld);
    if (fd < 0) {
      error = systemError(errno);
      return nullptr;
    }
    if (dest.replaced) {
      // The owner first: changing it may clear mode bits. Another owner is kept only where the
      // system allows it (as root).
      const struct stat& old = *dest.replaced;
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        (void)::fchown(fd, old.st_uid, old.st_gid);
      ::fchmod(fd, old.st_mode & 0777);
    }
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.sampleRate);
  info.channels = static_cast<int>(format.channels);
  info.format = format.fileFormat;
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    error = std::string("cannot write this format (") + sf_strerror(nullptr) + ")";
    ::close(fd);
    if (streamFd >= 0) ::close(streamFd);
    if (!temp.empty()) ::unlink(temp.c_str());
    return nullptr;
  }
  if (format.encoding == SampleEncoding::other)
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // No PEAK chunk: it is optional metadata, and keeping it costs a pass over every sample.
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  auto writer = std::unique_ptr<WavWriter>(
      new WavWriter(fd, file, format, std::move(dest.path), std::move(temp), streamFd));
  writer->tempHeld_ = std::move(tempHeld);
  return writer;
}

WavWriter::WavWriter(int fd, sf_private_tag* file, WavFormat format, std::string path,
                     std::string tempPath, int streamFd)
    : fd_(fd),
      file_(file),
      format_(format),
      path_(std::move(path)),
      tempPath_(std::move(tempPath)),
      streamFd_(streamFd),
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
  if (streamFd_ >= 0) ::close(streamFd_);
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
  if (streamFd_ >= 0) {
    const bool copied = copyInto(fd_, streamFd_, error);
    ::close(fd_);
    fd_ = -1;
    const int stream = streamFd_;
    streamFd_ = -1;
    if (::close(stream) != 0 && copied) {
      error = systemError(errno);
      return false;
    }
    return copied;
  }
  // An unnamed file gets its name only now, and for no longer than it takes to move it.
  if (tempPath_.empty() && !nameUnnamed(fd_, folderOf(path_), tempPath_, tempHeld_, error))
    return false;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    error = systemError(errno);
    return false;
  }
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error = systemError(errno);
    return false;
  }
  tempPath_.clear();
  tempHeld_.reset();
  return true;
}

}  // namespace kestrel::rtc
