// Preloaded into kestrel-sim by its tests to stop it at a chosen moment of writing OUT or putting
// it in place, without timing: the real call is made and THEN the signal is raised, once, so it
// comes as a signal arriving during the call would (delivered on its return). Driven by variables:
//   KESTREL_STOP_AFTER   renameat or linkat (whose new name is OUT's name), write (the first
//                        into OUT's file itself, as a file rewritten in place is), or pwrite (the
//                        first into OUT's temporary file, named or not, while OUT is written),
//                        create (the first file made in KESTREL_STOP_FOLDER, by open or
//                        openat with O_CREAT, or by mkostemp), or mkdtemp (kestrel-sim's own
//                        only, not a child's: the demo's device root, whose path is told; with
//                        KESTREL_STOP_SIGNAL 0 the path is told and no signal comes)
//   KESTREL_STOP_FOLDER  the folder for create
//   KESTREL_STOP_OUT     OUT's path
//   KESTREL_STOP_SIGNAL  the signal's number (0: none, only the telling)
//   KESTREL_STOP_FAIL    an errno value: renameat or linkat is not made but fails with it, then
//                        the signal comes (a failure at the worst moment)
//   KESTREL_NO_PROC      when set, /proc/self/fd and its links are not there (ENOENT) for
//                        faccessat and linkat, as on a system without /proc
//   KESTREL_FAIL_FCHMOD  an errno value: every fchmod fails with it (a filesystem that keeps no
//                        mode, say)
//   KESTREL_FAIL_SIGNALFD an errno value: every signalfd fails with it (no descriptor left)
// Each thing done is told on stderr, once, so that a test sees it happened: "stop_after_call:
// SIGTERM after renameat", "stop_after_call: no /proc", "stop_after_call: fchmod fails".
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Write = ssize_t (*)(int, const void*, size_t);

ssize_t realWrite(int fd, const void* data, size_t size) {
  static const Write next = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return next(fd, data, size);
}

void tell(const std::string& line) {
  const std::string text = "stop_after_call: " + line + "\n";
  (void)realWrite(STDERR_FILENO, text.data(), text.size());
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string nameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::atomic<bool> fired{false};

// Whether the stop is set for `call` and has not come yet.
bool armedFor(const char* call) {
  const char* after = variable("KESTREL_STOP_AFTER");
  return after && std::strcmp(after, call) == 0 && !fired.load();
}

// Whether `newName` is OUT's name.
bool namesOut(const char* newName) {
  const char* out = variable("KESTREL_STOP_OUT");
  return out && nameOf(newName) == nameOf(out);
}

// Whether `fd` is OUT's own file.
bool isOut(int fd) {
  const char* out = variable("KESTREL_STOP_OUT");
  struct stat file {};
  struct stat named {};
  return out && ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && ::stat(out, &named) == 0 &&
         file.st_dev == named.st_dev && file.st_ino == named.st_ino;
}

// Whether `fd` is OUT's temporary file: one in OUT's folder other than OUT, named or not (an
// unnamed one shows there as "#inode (deleted)").
bool isOutsTemporary(int fd) {
  const char* out = variable("KESTREL_STOP_OUT");
  if (!out || !std::strchr(out, '/')) return false;
  const std::string folder(out, std::strrchr(out, '/') + 1);
  char target[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(self.c_str(), target, sizeof target);
  if (size <= 0 || size == sizeof target) return false;
  const std::string file(target, static_cast<std::size_t>(size));
  return file.rfind(folder, 0) == 0 && file.find('/', folder.size()) == std::string::npos &&
         file != out;
}

// The errno the call is to fail with instead of being made; 0 to make it.
int failure() {
  const char* fail = variable("KESTREL_STOP_FAIL");
  return fail ? std::atoi(fail) : 0;
}

void stop(const char* call) {
  if (fired.exchange(true)) return;
  const char* number = variable("KESTREL_STOP_SIGNAL");
  const int signal = number ? std::atoi(number) : SIGTERM;
  if (signal == 0) return;
  const char* abbreviation = sigabbrev_np(signal);
  tell("SIG" + std::string(abbreviation ? abbreviation : "?") + " after " + call);
  const int saved = errno;
  ::raise(signal);
  errno = saved;
}

// Whether `fd` is a file in KESTREL_STOP_FOLDER.
bool inStopFolder(int fd) {
  const char* folder = variable("KESTREL_STOP_FOLDER");
  if (!folder || fd < 0) return false;
  char target[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(self.c_str(), target, sizeof target);
  if (size <= 0 || size == sizeof target) return false;
  const std::string file(target, static_cast<std::size_t>(size));
  const std::string prefix = std::string(folder) + "/";
  return file.rfind(prefix, 0) == 0 && file.find('/', prefix.size()) == std::string::npos;
}

// Stops after a call that made file `fd`, if it is the one to stop after.
int stopIfMadeThere(int fd) {
  if (fd >= 0 && armedFor("create") && inStopFolder(fd)) stop("create");
  return fd;
}

// Makes `call` through `make` unless it is to fail, and stops after it if it is the one.
template <class Make>
int around(const char* call, bool matches, Make make) {
  if (!matches || !armedFor(call)) return make();
  if (const int err = failure()) {
    stop(call);
    errno = err;
    return -1;
  }
  const int result = make();
  if (result == 0) stop(call);
  return result;
}

}  // namespace

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using RenameAt = int (*)(int, const char*, int, const char*);
  static const RenameAt next = reinterpret_cast<RenameAt>(::dlsym(RTLD_NEXT, "renameat"));
  return around("renameat", namesOut(to), [&] { return next(fromFolder, from, toFolder, to); });
}

namespace {

// Whether `path` is to be missing, as /proc is on a system without it.
bool missingProc(const char* path) {
  if (!variable("KESTREL_NO_PROC") || std::strncmp(path, "/proc/self/fd", 13) != 0) return false;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) tell("no /proc");
  errno = ENOENT;
  return true;
}

}  // namespace

extern "C" int faccessat(int folder, const char* path, int mode, int flags) {
  using FAccessAt = int (*)(int, const char*, int, int);
  static const FAccessAt next = reinterpret_cast<FAccessAt>(::dlsym(RTLD_NEXT, "faccessat"));
  if (missingProc(path)) return -1;
  return next(folder, path, mode, flags);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  using LinkAt = int (*)(int, const char*, int, const char*, int);
  static const LinkAt next = reinterpret_cast<LinkAt>(::dlsym(RTLD_NEXT, "linkat"));
  if (missingProc(from)) return -1;
  return around("linkat", namesOut(to),
                [&] { return next(fromFolder, from, toFolder, to, flags); });
}

extern "C" char* mkdtemp(char* pattern) {
  using MkdTemp = char* (*)(char*);
  static const MkdTemp next = reinterpret_cast<MkdTemp>(::dlsym(RTLD_NEXT, "mkdtemp"));
  char* made = next(pattern);
  if (made && armedFor("mkdtemp") &&
      std::strcmp(program_invocation_short_name, "kestrel-sim") == 0) {
    tell(std::string("made ") + made);
    stop("mkdtemp");
  }
  return made;
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (!armedFor("write") || !isOut(fd)) return realWrite(fd, data, size);
  const ssize_t written = realWrite(fd, data, size);
  if (written > 0) stop("write");
  return written;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const PWrite next = reinterpret_cast<PWrite>(::dlsym(RTLD_NEXT, "pwrite"));
  if (!armedFor("pwrite") || !isOutsTemporary(fd)) return next(fd, data, size, at);
  const ssize_t written = next(fd, data, size, at);
  if (written > 0) stop("pwrite");
  return written;
}
extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at)
    __attribute__((alias("pwrite")));

namespace {

// The mode argument, which `args` holds only when the flags create a file.
mode_t modeOf(int flags, va_list args) {
  const bool creates = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT);
  return creates ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  using Open = int (*)(const char*, int, ...);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  const int fd = next(path, flags, mode);
  return (flags & O_CREAT) ? stopIfMadeThere(fd) : fd;
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  const int fd = next(folder, path, flags, mode);
  return (flags & O_CREAT) ? stopIfMadeThere(fd) : fd;
}

extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int folder, const char* path, int flags, ...)
    __attribute__((alias("openat")));

extern "C" int mkostemp(char* path, int flags) {
  using MkOsTemp = int (*)(char*, int);
  static const MkOsTemp next = reinterpret_cast<MkOsTemp>(::dlsym(RTLD_NEXT, "mkostemp"));
  return stopIfMadeThere(next(path, flags));
}
extern "C" int mkostemp64(char* path, int flags) __attribute__((alias("mkostemp")));

extern "C" int fchmod(int fd, mode_t mode) {
  if (const char* fail = variable("KESTREL_FAIL_FCHMOD")) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) tell("fchmod fails");
    errno = std::atoi(fail);
    return -1;
  }
  using FChmod = int (*)(int, mode_t);
  static const FChmod next = reinterpret_cast<FChmod>(::dlsym(RTLD_NEXT, "fchmod"));
  return next(fd, mode);
}

extern "C" int signalfd(int fd, const sigset_t* mask, int flags) {
  if (const char* fail = variable("KESTREL_FAIL_SIGNALFD")) {
    errno = std::atoi(fail);
    return -1;
  }
  using SignalFd = int (*)(int, const sigset_t*, int);
  static const SignalFd next = reinterpret_cast<SignalFd>(::dlsym(RTLD_NEXT, "signalfd"));
  return next(fd, mask, flags);
}
