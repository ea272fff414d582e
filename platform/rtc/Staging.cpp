/*
 * Finds the staging folder, checks it, and opens a nameless scratch file there. open tries an
 * O_TMPFILE file first. It falls back to a named file, unlinked at once, only when that attempt
 * fails with EOPNOTSUPP.
 */
#include "platform/rtc/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/rtc/FreshName.h"

namespace kestrel::rtc {

Staging Staging::find(std::string subject) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so messages then name /tmp without "(TMPDIR)".
  if (tmp && *tmp) return {tmp, true, std::move(subject)};
  return {"/tmp", false, std::move(subject)};
}

std::string Staging::failure(const std::string& reason) const {
  return "cannot stage " + subject + " in \"" + folder + "\"" +
         (fromEnvironment ? " (TMPDIR)" : "") + ": " + reason;
}

bool Staging::check(std::string& error) const {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    error = failure(std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = failure(std::strerror(ENOTDIR));
    return false;
  }
  // Write and search permission, judged with the effective ids, are what creating an entry in the
  // folder needs.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = failure(std::strerror(errno));
    return false;
  }
  return true;
}

int Staging::open() const {
  // This descriptor only anchors the openat calls, and it is closed before returning.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int fd = openUnnamed(dir);
  if (fd < 0 && errno == EOPNOTSUPP) {
    // A named file, removed at once. Its name is held for removal from before it is made, so that
    // a stop before it is removed leaves nothing either.
    std::string name;
    std::optional<foundation::RemovedOnStop> held;
    // fd is set inside the callback. The name is unlinked only when underFreshName reports
    // success, and the open descriptor keeps the file alive.
    if (underFreshName(dir, "kestrel-wav-", name, held, [&](const char* fresh) {
          fd = ::openat(dir, fresh, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
          return fd >= 0;
        }))
      ::unlinkat(dir, name.c_str(), 0);
  }
  // close may overwrite errno, and callers read errno after a -1 result, so it is saved and
  // restored.
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

int openUnnamed(int folder) {
  const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // Mapped so that open's fallback to a named file is taken on such kernels too.
  if (fd < 0 && errno == EISDIR) errno = EOPNOTSUPP;  // a kernel that predates O_TMPFILE
  return fd;
}

}  // namespace kestrel::rtc
