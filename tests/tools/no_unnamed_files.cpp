// Preloaded into kestrel-sim by its tests: every folder then answers as one on a filesystem without
// unnamed files (O_TMPFILE fails with EOPNOTSUPP), so the named temporary file is used instead.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

// `args` holds the mode only when the flags create a file.
int openUnlessUnnamed(const char* path, int flags, va_list args) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = unnamed || (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  if (unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using Open = int (*)(const char*, int, ...);
  static const Open next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openUnlessUnnamed(path, flags, args);
  va_end(args);
  return fd;
}

// The same entry point under its large-file name.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
