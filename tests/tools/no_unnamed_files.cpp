// Preloaded into kestrel-sim by its tests: every folder then answers as one on a filesystem without
// unnamed files (O_TMPFILE fails with EOPNOTSUPP), so the named temporary file is used instead.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

// The mode argument, which `args` holds only when the flags create a file.
mode_t modeOf(int flags, va_list args) {
  const bool creates = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT);
  return creates ? va_arg(args, mode_t) : 0;
}

bool refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return false;
  errno = EOPNOTSUPP;
  return true;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refused(flags)) return -1;
  using Open = int (*)(const char*, int, ...);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refused(flags)) return -1;
  using OpenAt = int (*)(int, const char*, int, ...);
  static const OpenAt next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  return next(folder, path, flags, mode);
}

// The same entry points under their large-file names.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int folder, const char* path, int flags, ...)
    __attribute__((alias("openat")));
