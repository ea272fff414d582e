#include "platform/rtc/OutputFile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/rtc/FreshName.h"
#include "platform/rtc/Staging.h"

namespace kestrel::rtc {

namespace {

std::string systemError(int err) { return std::strerror(err); }

std::atomic<bool> stopsSucceedAfterCommit{false};

// A temporary file beside the destination: hidden, and plainly ours.
constexpr const char* kTemporaryPrefix = ".kestrel-";

// The message for a destination that cannot be written.
std::string cannotWrite(const std::string& path, const std::string& reason) {
  return "cannot write \"" + path + "\": " + reason;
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

// The text of the symbolic link `name` in `folder`; its size in lstat is not to be trusted (0 for
// /proc's links).
bool readLink(int folder, const std::string& name, std::string& text, int& err) {
  for (std::size_t size = 256;; size *= 2) {
    text.resize(size);
    const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), size);
    if (n < 0) {
      err = errno;
      return false;
    }
    if (static_cast<std::size_t>(n) < size) {
      text.resize(static_cast<std::size_t>(n));
      return true;
    }
  }
}

// Follows symbolic links from `path` to the folder (`folder`, an O_PATH descriptor that becomes
// the caller's) and the name in it they finally lead to, which need not exist yet. A relative
// link is taken from the folder it sits in, as the system takes it: through that folder's
// descriptor, never joined as text to the path it was found by, so that any link the system
// follows is followed here. False with `err` set, or with `name` empty where a path ends in no
// name (a slash).
bool followLinks(std::string path, int& folder, std::string& name, int& err) {
  int from = AT_FDCWD;  // where `path` is taken from
  const auto fail = [&](int e) {
    if (from != AT_FDCWD) ::close(from);
    err = e;
    return false;
  };
  for (int links = 0; links <= 40; ++links) {
    name = nameOf(path);
    if (name.empty()) return fail(0);  // no name: no folder either
    const int at = ::openat(from, folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return fail(errno);
    if (from != AT_FDCWD) ::close(from);
    from = at;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      return fail(errno);
    if (!S_ISLNK(st.st_mode)) {
      folder = at;
      return true;
    }
    if (!readLink(at, name, path, err)) return fail(err);
  }
  return fail(ELOOP);
}

// Whether `capability` is in the process's effective set: for root, unless it was dropped.
bool hasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether the process may remove or replace others' files in a sticky folder.
bool mayReplaceOthersFiles() { return hasCapability(CAP_FOWNER); }

// Whether a file with no name can be given one at commit: through its /proc/self/fd link, or,
// without /proc, by its descriptor, which takes CAP_DAC_READ_SEARCH.
bool mayNameUnnamedFiles() {
  return ::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0 || hasCapability(CAP_DAC_READ_SEARCH);
}

// What a destination path names and how the content gets there.
struct Destination {
  enum Kind { replace, rewrite, stream } kind = replace;
  std::string target;                   // a stream's path as given
  int folder = -1;                      // else the folder links lead to (O_PATH), owned
  std::string name;                     // and the name in it
  std::optional<struct stat> existing;  // the regular file there now, if any

  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() {
    if (folder >= 0) ::close(folder);
  }
};

bool judge(const std::string& path, Destination& dest, std::string& error) {
  const auto refuse = [&](const std::string& reason) {
    error = cannotWrite(path, reason);
    return false;
  };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return refuse(systemError(errno));
  if (exists && !S_ISREG(st.st_mode)) {
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
      return refuse(S_ISDIR(st.st_mode)    ? "is a directory"
                    : S_ISSOCK(st.st_mode) ? "is a socket"
                    : S_ISBLK(st.st_mode)  ? "is a block device"
                                           : "is not a regular file");
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return refuse(systemError(errno));
    dest.kind = Destination::stream;
    dest.target = path;
    return Staging::find().check(error);
  }
  int err = 0;
  if (!followLinks(path, dest.folder, dest.name, err)) {
    if (dest.name.empty()) return refuse("not a file name");
    // A file that `path` reaches through links that lead to no folder.
    if (exists && err == ENOENT) return refuse("names a file that is not in any folder");
    return refuse(systemError(err));
  }
  const int folder = dest.folder;
  const char* name = dest.name.c_str();
  if (exists) {
    // The file found by name must be the one `path` reaches: a /proc/self/fd link to a deleted
    // file names no folder the file is in.
    struct stat found {};
    if (::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0 || found.st_dev != st.st_dev ||
        found.st_ino != st.st_ino)
      return refuse("names a file that is not in any folder");
    // Protected files stay as they are, as for any other tool that writes files.
    if (::faccessat(folder, name, W_OK, AT_EACCESS) != 0) return refuse(systemError(errno));
  }
  struct stat folderStat {};
  if (::fstat(folder, &folderStat) != 0) return refuse(systemError(errno));
  const bool takesNames = ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
  if (!takesNames && errno != EACCES) return refuse(systemError(errno));
  if (!exists) {
    if (!takesNames) return refuse(systemError(EACCES));
    dest.kind = Destination::replace;
    return true;
  }
  dest.existing = st;
  // In a sticky folder only the file's owner, the folder's or a privileged process may replace it.
  const uid_t me = ::geteuid();
  const bool sticky = (folderStat.st_mode & S_ISVTX) && st.st_uid != me &&
                      folderStat.st_uid != me && !mayReplaceOthersFiles();
  if (takesNames && !sticky) {
    dest.kind = Destination::replace;
    return true;
  }
  dest.kind = Destination::rewrite;
  return Staging::find().check(error);
}

// Gives the file `fd`, which stands in for `old`, old's permission bits and, where the system
// allows, its owner and group. The bits go first, while the file is still ours: once it is
// another's, a caller without CAP_FOWNER could no longer set them. Where the owner may not be
// given away, the group alone may be, by a caller who belongs to it. False with errno set when
// the file would carry a permission bit that old did not.
bool keepAccess(int fd, const struct stat& old) {
  const mode_t bits = old.st_mode & 0777;
  if (::fchmod(fd, bits) != 0) return false;
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_mode & 0777 & ~bits) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `from` from its first byte into `to`, which writes on from where it stands. On failure
// `readErr` or `writeErr` is set.
bool copyAll(int from, int to, off_t& copied, int& readErr, int& writeErr) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (copied = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), copied);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(to, buffer.data(), static_cast<std::size_t>(n), writeErr)) return false;
    copied += n;
  }
}

}  // namespace

bool OutputFile::accepts(const std::string& path, std::string& error) {
  Destination dest;
  return judge(path, dest, error);
}

std::unique_ptr<OutputFile> OutputFile::create(const std::string& path, std::string& error) {
  Destination dest;
  if (!judge(path, dest, error)) return nullptr;
  std::unique_ptr<OutputFile> out(new OutputFile());
  out->path_ = path;
  const auto refuse = [&](const std::string& reason) {
    error = cannotWrite(path, reason);
    return nullptr;
  };

  if (dest.kind == Destination::replace) {
    out->kind_ = Kind::replace;
    out->folder_ = std::exchange(dest.folder, -1);
    out->name_ = dest.name;
    // Unnamed where the folder's filesystem allows and it can be named at commit: nothing is left
    // behind however the run ends.
    if (mayNameUnnamedFiles()) {
      out->fd_ = openUnnamed(out->folder_);
    } else {
      errno = EOPNOTSUPP;
    }
    // A named one can be opened by others at once: it never has a bit the replaced file has not.
    const mode_t mode = dest.existing ? dest.existing->st_mode & 0777 : 0666;
    if (out->fd_ < 0 && errno == EOPNOTSUPP)
      underFreshName(
          out->folder_, kTemporaryPrefix, out->tempName_, out->tempHeld_, [&](const char* name) {
            out->fd_ = ::openat(out->folder_, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
            return out->fd_ >= 0;
          });
    if (out->fd_ < 0) return refuse(systemError(errno));
    if (dest.existing && !keepAccess(out->fd_, *dest.existing))
      return refuse("cannot keep its permission bits: " + systemError(errno));
    return out;
  }

  out->kind_ = dest.kind == Destination::stream ? Kind::stream : Kind::rewrite;
  const Staging staging = Staging::find();
  out->staging_ = staging.folder;
  out->stagingFromEnvironment_ = staging.fromEnvironment;
  out->fd_ = staging.open();
  if (out->fd_ < 0) {
    error = staging.failure(systemError(errno));
    return nullptr;
  }
  constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  out->target_ = out->kind_ == Kind::stream ? ::open(dest.target.c_str(), flags)
                                            : ::openat(dest.folder, dest.name.c_str(), flags);
  if (out->target_ < 0) return refuse(systemError(errno));
  struct stat st {};
  if (::fstat(out->target_, &st) != 0) return refuse(systemError(errno));
  // One that was replaced meanwhile is never written into in place.
  const bool same = out->kind_ == Kind::stream
                        ? S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)
                        : S_ISREG(st.st_mode) && st.st_dev == dest.existing->st_dev &&
                              st.st_ino == dest.existing->st_ino;
  if (!same) return refuse("was replaced while it was opened");
  return out;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (target_ >= 0) ::close(target_);
  if (!tempName_.empty()) ::unlinkat(folder_, tempName_.c_str(), 0);
  tempHeld_.reset();
  if (folder_ >= 0) ::close(folder_);
}

std::string OutputFile::failure(const std::string& reason) const {
  if (kind_ != Kind::replace && !staging_.empty())
    return Staging{staging_, stagingFromEnvironment_}.failure(reason);
  return cannotWrite(path_, reason);
}

bool OutputFile::copyFrom(int from, const std::string& fromPath, std::string& error) {
  off_t copied = 0;
  int readErr = 0;
  int writeErr = 0;
  if (copyAll(from, fd_, copied, readErr, writeErr)) return true;
  error = readErr ? "cannot read \"" + fromPath + "\": " + systemError(readErr)
                  : failure(systemError(writeErr));
  return false;
}

bool OutputFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = failure("already finished");
    return false;
  }
  const bool succeed = stopsSucceedAfterCommit.load(std::memory_order_relaxed);
  if (kind_ == Kind::stream) {
    if (!commitInto(error)) return false;
    if (succeed) foundation::stopsEndInSuccess();
    return true;
  }
  // A stop is already ending the process: nothing is put in place that it could cut short.
  if (!foundation::holdStops()) {
    error = failure(systemError(EINTR));
    return false;
  }
  const bool done = kind_ == Kind::replace ? commitReplace(error) : commitInto(error);
  // Before the release, so that a stop that came meanwhile ends the process as the success it is.
  if (done && succeed) foundation::stopsEndInSuccess();
  foundation::releaseStops();
  return done;
}

void OutputFile::endStopsInSuccessAfterCommit() {
  stopsSucceedAfterCommit.store(true, std::memory_order_relaxed);
}

// Gives the content the name `name` in the folder; false with errno set.
bool OutputFile::linkContentAs(const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  // No /proc: a privileged process may still link the descriptor itself.
  return errno == ENOENT && ::linkat(fd_, "", folder_, name.c_str(), AT_EMPTY_PATH) == 0;
}

bool OutputFile::commitReplace(std::string& error) {
  if (tempName_.empty()) {
    // A new file takes its name straight away: at no moment is it under another one.
    if (linkContentAs(name_)) {
      if (::close(std::exchange(fd_, -1)) == 0) return true;
      const int err = errno;
      ::unlinkat(folder_, name_.c_str(), 0);
      error = failure(systemError(err));
      return false;
    }
    // The name is taken (or came to be meanwhile): a short-lived temporary name, renamed over it.
    if (errno != EEXIST || !underFreshName(folder_, kTemporaryPrefix, tempName_, tempHeld_,
                                           [&](const char* name) { return linkContentAs(name); })) {
      error = failure(systemError(errno));
      return false;
    }
  }
  if (::close(std::exchange(fd_, -1)) != 0 ||
      ::renameat(folder_, tempName_.c_str(), folder_, name_.c_str()) != 0) {
    error = failure(systemError(errno));
    return false;
  }
  tempName_.clear();
  tempHeld_.reset();
  return true;
}

bool OutputFile::commitInto(std::string& error) {
  off_t copied = 0;
  int readErr = 0;
  int writeErr = 0;
  bool done = copyAll(fd_, target_, copied, readErr, writeErr);
  // A file rewritten in place ends where its new content ends.
  if (done && kind_ == Kind::rewrite && ::ftruncate(target_, copied) != 0) {
    done = false;
    writeErr = errno;
  }
  ::close(std::exchange(fd_, -1));
  if (::close(std::exchange(target_, -1)) != 0 && done) {
    done = false;
    writeErr = errno;
  }
  if (done) return true;
  error = readErr ? failure(systemError(readErr)) : cannotWrite(path_, systemError(writeErr));
  return false;
}

}  // namespace kestrel::rtc
