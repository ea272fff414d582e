#include "platform/rtc/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrel::rtc {

Staging Staging::find(std::string subject) {
  const char* tmp = std::getenv("TMPDIR");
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
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = failure(std::strerror(errno));
    return false;
  }
  return true;
}

int Staging::open() const {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int fd = openUnnamed(dir);
  const int err = errno;
  ::close(dir);
  errno = err;
  if (fd < 0 && errno == EOPNOTSUPP) {
    std::string path = (folder == "/" ? "" : folder) + "/kestrel-wav-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  return fd;
}

int openUnnamed(int folder) {
  const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EISDIR) errno = EOPNOTSUPP;  // a kernel that predates O_TMPFILE
  return fd;
}

}  // namespace kestrel::rtc
